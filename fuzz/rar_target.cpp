/*
 * Writes the input to a temporary file, opens it by name and goes on to list and test it only when
 * it is reported as a RAR archive. The memory bound is set before the archive is opened.
 */
#include "rar_target.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quorvel/formats.hpp"
#include "quorvel/rar_fmt.hpp"

namespace fuzz {

namespace {

// One file per process, rewritten for every input.
const std::filesystem::path& input_file() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("tolmo-fuzz-rar-" + std::to_string(::getpid()) + ".rar");
    return path;
}

}  // namespace

Outcome check_rar(std::span<const std::uint8_t> input) {
    bound_memory();
    Outcome outcome;
    const auto& path = input_file();
    {
        // The block closes the stream, so the bytes are flushed before the file is opened by name.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data()),
                  static_cast<std::streamsize>(input.size()));
    }
    // Declared before `archive` and so destroyed after it, on every return. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    struct Remove {
        const std::filesystem::path& p;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove(p, ec);
        }
    } remove{path};
    auto archive = quorvel::formats::open(path);
    if (!archive || archive->blank || archive->format != quorvel::Format::Rar) {
        outcome.error = archive ? "not a RAR archive" : archive.error().fmt();
        return outcome;
    }
    const std::optional<std::string> password{std::string(PASSWORD)};
    return list_then_test([&] { return quorvel::rar_fmt::list(*archive, password, nullptr); },
                          [&](quorvel::Progress& progress) {
                              return quorvel::rar_fmt::test(*archive, password, progress);
                          });
}

}  // namespace fuzz
