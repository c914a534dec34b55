#pragma once
// Testing archives of every readable format.
#include <filesystem>
#include <optional>
#include <string>

#include "quorvel/error.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"

namespace quorvel::maintain {

// Decodes every member without writing anything; the files tested and their bytes.
Result<Counts> test(const std::filesystem::path& archive,
                    const std::optional<std::string>& password, Progress& progress);

}  // namespace quorvel::maintain
