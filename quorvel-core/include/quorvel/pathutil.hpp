#pragma once
// Member names made into paths under a destination, and source files opened for the writers.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/stream.hpp"
#include "quorvel/error.hpp"

namespace quorvel::pathutil {

// The components of a member name below the destination: '\' read as '/', empty and "."
// components dropped, NUL bytes made '_'. An absolute name, a drive prefix ("C:") or any ".."
// component is Error::UnsafePath with the name as stored. No components = the destination itself.
Result<std::vector<std::string>> components(std::string_view name);

// The member name joined under `dest`. Purely textual: links on disk are not examined here (the
// member output walks the components itself without following links).
Result<std::filesystem::path> safe_join(const std::filesystem::path& dest, std::string_view name);

// A source file opened read-only; a failure is an I/O error "Cannot read {path}: {reason}".
Result<std::unique_ptr<io::FileSource>> open_source(const std::filesystem::path& path);

}  // namespace quorvel::pathutil
