#pragma once
// Text for the terminal. Names come from archives and folders that anyone can craft, so what
// reaches the console has its control characters replaced; JSON keeps the texts unchanged.
#include <filesystem>
#include <string>
#include <string_view>

namespace tolmo::console {

// Appends the text as it is shown: bytes that are not UTF-8 as U+FFFD, and C0 and C1 controls,
// DEL, line and paragraph separators and bidirectional controls each as '?'.
void clean_into(std::string& out, std::string_view text);
std::string clean(std::string_view text);

// Appends a member name as listings show it: cleaned, with every '/' shown as '\'.
void name_into(std::string& out, std::string_view name);

// A path as text (lossy UTF-8), cleaned.
std::string path(const std::filesystem::path& path);

// Writes to standard output through its buffer.
void out(std::string_view text);
// Writes a whole text to standard error, after what standard output holds so far.
void err(std::string_view text);

// Collects console output and writes it in large pieces.
class Buffer {
  public:
    Buffer() { text_.reserve(LIMIT + 4096); }
    ~Buffer() { flush(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::string& text() { return text_; }
    // Writes out once the buffer is large; call after each appended piece.
    void maybe_flush() {
        if (text_.size() >= LIMIT) flush();
    }
    void flush() {
        if (!text_.empty()) out(text_);
        text_.clear();
    }

  private:
    static constexpr std::size_t LIMIT = 1 << 20;
    std::string text_;
};

}  // namespace tolmo::console
