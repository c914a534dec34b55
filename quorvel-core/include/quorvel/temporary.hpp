#pragma once
// Writing to a temporary file and then moving it into place, the one way the engine replaces or
// adds a file without ever leaving a half-written one under the final name: a member's data, a
// new archive.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::temporary {

// A file of ours in an open folder, removed when its owner goes unless it was placed or kept.
class File {
  public:
    // Creates a fresh file named `name_for(attempt)` (attempts 0, 1, ... up to `attempts`), open
    // for writing; O_EXCL and O_NOFOLLOW make a name planted there, a link included, a mere
    // collision. The errno value on failure.
    static std::expected<File, int> create(int dir,
                                           const std::function<std::string(unsigned)>& name_for,
                                           unsigned attempts);
    // Takes over a file just created by the caller under `name`, open as `fd`.
    File(int dir, std::string name, int fd) : dir_(dir), name_(std::move(name)), fd_(fd) {}
    File(File&& other) noexcept;
    File& operator=(File&&) = delete;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Closes the descriptor now; the errno value of a failure (a delayed write error shows here).
    int close();
    // Moves it to `target` in its folder: over what is there when `replace`, else only where
    // nothing is (EEXIST when the name is taken). The errno value on failure.
    int place(const std::string& target, bool replace);
    // It stays where it is, under its own name.
    void keep() { armed_ = false; }

  private:
    int dir_;
    std::string name_;
    int fd_;
    bool armed_ = true;
};

// Renames `from` in `from_dir` to `to` in `to_dir` without replacing anything there (EEXIST when
// the name is taken), also on file systems that cannot rename so: a hard link never replaces
// either, and where there are no links an empty file claims the name first. The errno value.
int rename_new(int from_dir, const std::string& from, int to_dir, const std::string& to);

}  // namespace quorvel::temporary
