/*
 * Turns running byte counts into progress events, records skipped items, and wraps a source so
 * that reading it reports progress and can be stopped. `Watched::read_at` adds up what it reads
 * and hands the sum to `Progress::tick`; a false answer from the callback marks the source as
 * cancelled. `resolve` then replaces whatever error came back with `Cancelled`.
 */
#include "quorvel/progress.hpp"

#include <algorithm>
#include <climits>

#include "quorvel/utf8.hpp"

namespace quorvel {

bool Progress::tick(std::string_view stage, std::string_view name, std::uint64_t done,
                    std::uint64_t total) {
    // A size waiting in `pending_size` starts a new entry even when the name repeats, and is used
    // up here. The entry's own count runs from `done` at this moment: started at 300 and now at
    // 450, it shows 150.
    if (!name.empty() && (name != last_name || pending_size)) {
        last_name = name;
        entry_start = done;
        entry_total = pending_size.value_or(0);
        pending_size.reset();
    }
    if (!callback) return true;
    std::uint64_t entry_done = done >= entry_start ? done - entry_start : 0;
    if (entry_total != 0) entry_done = std::min(entry_done, entry_total);
    return callback(ProgressEvent{stage, name, done, total, entry_done, entry_total});
}

void Progress::skip(std::string name, const Error& error) {
    skipped.push_back(Skipped{std::move(name), error.fmt()});
}

void Progress::skip_input(const std::filesystem::path& source, const Error& error) {
    skipped.push_back(Skipped{utf8::path_text(source), error.fmt(), source});
}

Watched::Watched(Progress& progress, std::string_view name, std::uint64_t base, std::uint64_t total,
                 io::Source& inner)
    : progress_(progress), name_(name), base_(base), total_(total), inner_(&inner) {}

Watched::Watched(Progress& progress, std::string_view name, std::uint64_t base, std::uint64_t total,
                 std::unique_ptr<io::Source> inner)
    : progress_(progress),
      name_(name),
      base_(base),
      total_(total),
      owned_(std::move(inner)),
      inner_(owned_.get()) {}

io::Result<std::size_t> Watched::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    // Once stopped, the source stays stopped: a component that retries must not go on reading.
    if (cancelled_) return io::fail(io::Error::message(std::string(CANCELLED_TEXT)));
    auto n = inner_->read_at(offset, buf.first(std::min<std::size_t>(buf.size(), INT_MAX)));
    if (!n) return n;
    // Bytes are summed whatever their offset, so a range read twice counts twice.
    done_ += *n;
    if (!progress_.tick(stage::COMPRESSING, name_, base_ + done_, total_)) {
        cancelled_ = true;
        return io::fail(io::Error::message(std::string(CANCELLED_TEXT)));
    }
    return n;
}

Error Watched::resolve(Error error) const {
    if (cancelled_) return Error::Cancelled{};
    return error;
}

}  // namespace quorvel
