#include "zip_extract_target.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "os/os.hpp"
#include "quorvel/engine.hpp"

namespace fuzz {

namespace fs = std::filesystem;

namespace {

// The folder of this process's inputs, removed when the process ends.
struct WorkRoot {
    fs::path path = os::temp_dir() / ("tolmo-fuzz-" + std::to_string(::getpid()));
    WorkRoot() { fs::create_directories(path); }
    ~WorkRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& work_root() {
    static const WorkRoot root;
    return root.path;
}

// Aborts when anything but the archive and the destination's own tree lies under `root`.
void check_contained(const fs::path& root, const fs::path& archive, const fs::path& dest) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::path& p = it->path();
        if (p == archive) continue;
        if (p == dest) {
            it.disable_recursion_pending();  // whatever lies inside is the extraction's own
            continue;
        }
        if (std::mismatch(p.begin(), p.end(), dest.begin(), dest.end()).first == p.end())
            continue;  // a folder on the way to it
        std::fprintf(stderr, "extraction wrote outside its destination: %s\n", p.c_str());
        std::abort();
    }
}

}  // namespace

Outcome check_zip_extract(std::span<const std::uint8_t> input) {
    bound_memory();
    Outcome outcome;
    // Four levels between the destination and `root`: a member climbing out by up to four
    // levels still lands where the scan looks.
    const fs::path root = work_root() / "run";
    const fs::path archive = root / "in.zip";
    const fs::path dest = root / "a/b/c/out";
    fs::remove_all(root);
    fs::create_directories(root);
    {
        std::ofstream f(archive, std::ios::binary);
        f.write(reinterpret_cast<const char*>(input.data()),
                static_cast<std::streamsize>(input.size()));
        if (!f) {
            outcome.error = "cannot write " + archive.string();
            return outcome;
        }
    }
    quorvel::ExtractOptions options;
    options.password = std::string(PASSWORD);
    options.overwrite_mode = 1;
    auto progress = bounded_progress();
    auto report = quorvel::engine::extract(archive, dest, options, progress);
    check_contained(root, archive, dest);
    if (report) {
        outcome.listed = true;
        outcome.done = true;
        outcome.files = report->files;
    } else {
        outcome.error = report.error().fmt();
    }
    fs::remove_all(root);
    return outcome;
}

}  // namespace fuzz
