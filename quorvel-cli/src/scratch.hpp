#pragma once
// A folder of the command line's own (staging): created fresh, never one that was already there,
// and removed with everything in it when its owner goes, on every path out.
#include <sys/types.h>
#include <expected>
#include <filesystem>
#include <utility>

#include "quorvel/debris.hpp"

namespace tolmo::scratch {

// Removes from `folder` the scratch folders of a kind (staging, and the print folders of earlier
// versions) that ended runs left behind, with what they hold; a live run's are never touched,
// failures are ignored.
void sweep(const std::filesystem::path& folder, quorvel::debris::Kind kind);

class Folder {
  public:
    // Creates the folder with mkdir, which refuses any existing path, a link included; the
    // errno value on failure.
    static std::expected<Folder, int> create(const std::filesystem::path& path, mode_t mode);

    Folder(Folder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    Folder& operator=(Folder&&) = delete;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    // Removes the folder now; failures are ignored.
    void remove();

  private:
    explicit Folder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace tolmo::scratch
