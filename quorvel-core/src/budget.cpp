/*
 * Adds up what an extraction would write and decides whether the size limit, the free space and
 * the compression ratio allow it. budget::claim walks the members the options take and returns
 * three sums, of which admit_members hands claim and credit to Budget::admit. The Budget keeps
 * running sums across calls, so admit judges everything claimed so far, against limits and free
 * space that for_extraction read once.
 */
#include "quorvel/budget.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <limits>

#include "quorvel/overwrite.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/select.hpp"

namespace quorvel {

namespace {

// Saturates at the largest 64-bit value instead of wrapping, so huge declared sizes cannot add up
// to a small claim that would pass the limits.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

// The length of an existing regular file at `path` (links followed), if there is one.
std::optional<std::uint64_t> regular_length(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

namespace budget {

Claim claim(const std::filesystem::path& dest, const ExtractOptions& options,
            std::span<const Item> members) {
    return claim(dest, options, members.size(), [&](std::size_t i) { return members[i]; });
}

// Total counts each taken file, claim only those that would be written, credit the space that
// replaced files give back. In REPLACE mode a 100-byte member over a 60-byte file adds 100 to
// claim and 60 to credit; in other modes it adds to total alone.
Claim claim(const std::filesystem::path& dest, const ExtractOptions& options, std::size_t count,
            const Items& members) {
    Claim out;
    const engine::Selector selector(options.selection);
    pathutil::FolderProbe probe;
    for (std::size_t i = 0; i < count; ++i) {
        if (!options.takes_position(i)) continue;
        const Item m = members(i);
        if (m.is_dir || !selector.takes(m.name)) continue;
        out.total = add_sat(out.total, m.size);
        if (options.destination != Destination::Files) {
            out.claim = add_sat(out.claim, m.size);  // a stream replaces no file
            continue;
        }
        auto target = pathutil::safe_join(dest, m.name);
        if (!target) {
            // The extraction will stop at this name, but judging it as written errs on the safe
            // side.
            out.claim = add_sat(out.claim, m.size);
            continue;
        }
        auto existing = probe.folder_missing(*target) ? std::nullopt : regular_length(*target);
        if (existing && options.overwrite_mode != overwrite::REPLACE)
            continue;  // kept, not written
        out.claim = add_sat(out.claim, m.size);
        // Capped at the member's own size, so replacing a larger file never pays for other
        // members.
        if (existing) out.credit = add_sat(out.credit, std::min(m.size, *existing));
    }
    return out;
}

std::uint64_t credit(const std::filesystem::path& target, std::uint64_t size) {
    auto existing = regular_length(target);
    return existing ? std::min(size, *existing) : 0;
}

}  // namespace budget

Budget Budget::for_extraction(const std::filesystem::path& dest,
                              std::optional<std::uint64_t> packed) {
    Budget b;
    b.limits = limits::CURRENT.get();
    // With the check off, free is not filled in and admit skips its space test.
    if (b.limits.check_space) b.free = limits::free_space(dest);
    b.packed = packed;
    return b;
}

Status Budget::admit(std::uint64_t claim, std::uint64_t more_credit) {
    credit = add_sat(credit, more_credit);
    claimed = add_sat(claimed, claim);
    if (limits.size_limit && claimed > *limits.size_limit)
        return fail(Error::TooLarge{claimed, *limits.size_limit});
    // Unsigned subtraction would wrap, so the need stops at zero: 100 claimed with 60 credited
    // needs 40.
    const std::uint64_t needed = claimed > credit ? claimed - credit : 0;
    if (free && *free < needed) return fail(Error::NoSpace{needed, *free});
    // The division truncates: 1009 claimed from 10 packed counts as 100 and passes a limit of 100,
    // while 1010 does not. A packed size of zero is taken as one.
    if (limits.ratio_limit && packed && claimed >= limits.ratio_threshold &&
        claimed / std::max<std::uint64_t>(*packed, 1) > *limits.ratio_limit)
        return fail(Error::Bomb{claimed, *packed});
    return {};
}

Result<budget::Claim> Budget::admit_members(const std::filesystem::path& dest,
                                            const ExtractOptions& options,
                                            std::span<const budget::Item> members) {
    return admit_members(dest, options, members.size(), [&](std::size_t i) { return members[i]; });
}

Result<budget::Claim> Budget::admit_members(const std::filesystem::path& dest,
                                            const ExtractOptions& options, std::size_t count,
                                            const budget::Items& members) {
    const budget::Claim c = budget::claim(dest, options, count, members);
    if (auto ok = admit(c.claim, c.credit); !ok) return fail(std::move(ok.error()));
    return c;
}

}  // namespace quorvel
