#pragma once
// What every fuzz target shares: the outcome of one input (dropped by the libFuzzer entry
// points, checked by the replay test) and the bounds every check runs within.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/progress.hpp"

namespace fuzz {

struct Outcome {
    bool listed = false;  // the listing succeeded
    bool done = false;    // the whole operation succeeded (every member tested or extracted)
    std::uint64_t entries = 0;
    std::uint64_t files = 0;  // files tested or extracted
    std::string error;        // the display text of the first failure
};

// The check of one input of a reader.
using Check = Outcome (*)(std::span<const std::uint8_t> input);

// Decoded bytes one input may produce before its check is stopped: keeps a small input that
// expands a thousandfold (or far more, as bzip2 and zstd allow) within a run's time limit.
// The slowest decoder, PPMd, makes some 2 MB a second in the fuzz build.
inline constexpr std::uint64_t OUTPUT_CAP = 4 * 1024 * 1024;

// The decoder memory limit of every check, far below libFuzzer's malloc limit, so that a
// dictionary or model size read from the input is refused rather than allocated.
inline constexpr std::uint64_t MEMORY_LIMIT = 64 * 1024 * 1024;

// The password tried on encrypted members; the peer-made seeds are encrypted with it.
inline constexpr std::string_view PASSWORD = "test";

// Applies MEMORY_LIMIT to the engine (through its environment variable; once per process).
void bound_memory();

// A progress that stops the operation once OUTPUT_CAP bytes have been reported done.
quorvel::Progress bounded_progress();

// Reads one member's data to its end with `read` (a buffer to fill -> a count or an error with
// a text), adding every byte to `total`. Answers the member's bytes; none when a failure ended
// it (its text is then the outcome's error) or once `total` reached OUTPUT_CAP.
template <class Read>
std::optional<std::uint64_t> drain(Read&& read, std::uint64_t& total, Outcome& outcome) {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t got = 0;
    for (;;) {
        if (total >= OUTPUT_CAP) return std::nullopt;  // stopped within the bounds
        auto n = read(std::span<std::uint8_t>(buf));
        if (!n) {
            outcome.error = n.error().text;
            return std::nullopt;
        }
        if (*n == 0) return got;
        got += *n;
        total += *n;
    }
}

// The outcome of listing an archive and, when that succeeds, testing it (with the bounds above):
// `list` () -> a listing or an error, `test` (progress) -> counts or an error.
template <class List, class Test>
Outcome list_then_test(List&& list, Test&& test) {
    bound_memory();
    Outcome outcome;
    auto rows = list();
    if (!rows) {
        outcome.error = rows.error().fmt();
        return outcome;
    }
    outcome.listed = true;
    outcome.entries = rows->size();
    auto progress = bounded_progress();
    auto counts = test(progress);
    if (!counts) {
        outcome.error = counts.error().fmt();
        return outcome;
    }
    outcome.done = true;
    outcome.files = counts->files;
    return outcome;
}

}  // namespace fuzz
