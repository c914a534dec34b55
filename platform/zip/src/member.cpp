/*
 * Translates ZIP method numbers to the `Method` classes and their display text, and fills a
 * `Member` from its extra field. `apply_extra` walks that field for ZIP64 values, then has
 * `aes_field` walk it again for the AES record. `label` serves messages: it quotes a member's name
 * when that prints cleanly and otherwise falls back to the entry's index.
 */
#include <algorithm>
#include <iterator>

#include "codecs/table.hpp"
#include "fields.hpp"
#include "zip/member.hpp"

namespace zip {

namespace {

// The method number of each class that stands for one method, in the classes' order.
constexpr std::uint16_t CLASS_NUMBER[] = {0, 8, 9, 12, METHOD_AES, 93, 14, 95, 98};
// Ties the table's length to `Method::Other`, so an index one past the end means Other. It checks
// the count alone: the order must be kept by hand.
static_assert(std::size(CLASS_NUMBER) == static_cast<std::size_t>(Method::Other));

}  // namespace

Method method_class(std::uint16_t number) {
    // A miss yields the end pointer, whose distance is 9, the value of `Other`; 12 is found at
    // index 3.
    const auto* at = std::ranges::find(CLASS_NUMBER, number);
    return static_cast<Method>(at - std::begin(CLASS_NUMBER));
}

std::string_view method_text(Method m) {
    const auto i = static_cast<std::size_t>(m);
    // Aes and Other are answered first, because the last line dereferences the codec it looks up.
    if (m == Method::Aes) return "AES";
    if (i >= std::size(CLASS_NUMBER)) return "Other";
    // Every other class is a method of the codecs, under their name for it.
    return codecs::zip_method(CLASS_NUMBER[i])->name;
}

namespace detail {

Result<void> apply_extra(Member& m, std::string_view extra, Zip64Wants wants, const char* what,
                         std::uint64_t number) {
    bool short_field = false;
    each_field(extra, [&](std::uint16_t id, const std::uint8_t* f, std::size_t size) {
        if (id != EXTRA_ZIP64) return true;
        std::size_t have = size;
        // The 64-bit values carry no tags: just those wanted are present, so the order of the
        // calls below decides which value is which.
        auto take64 = [&](std::uint64_t& out) {
            if (have < 8) return false;
            out = le64(f);
            f += 8;
            have -= 8;
            return true;
        };
        bool ok = true;
        // With 16 bytes at hand both sizes are taken even if one was wanted; `wants` is a by-value
        // copy, so the caller's stays unchanged.
        if (wants.both_sizes && size >= 16) wants.uncompressed = wants.compressed = true;
        if (wants.uncompressed) ok = ok && take64(m.uncompressed_size);
        if (wants.compressed) ok = ok && take64(m.compressed_size);
        if (wants.offset) ok = ok && take64(m.local_header_offset);
        if (wants.disk) {
            if (have < 4) {
                ok = false;
            } else {
                m.disk = le32(f);
            }
        }
        if (!ok) {
            short_field = true;
            return false;
        }
        if (wants.uncompressed || wants.compressed || wants.offset || wants.disk) m.zip64 = true;
        return true;
    });
    if (short_field)
        return fail(Error::invalid("the ZIP64 extra field of " + std::string(what) + " " +
                                   std::to_string(number) + " is too short"));
    if (auto aes = aes_field(extra)) m.aes = aes;
    return {};
}

std::optional<AesField> aes_field(std::string_view extra) {
    std::optional<AesField> found;
    each_field(extra, [&](std::uint16_t id, const std::uint8_t* p, std::size_t size) {
        // The vendor id must read "AE"; any other owner of the id is not ours to use.
        if (id == EXTRA_AES && size >= AesData::SIZE && AesData::Vendor::load(p) == AES_VENDOR)
            found = AesField{AesData::VendorVersion::load(p), AesData::Strength::load(p),
                             AesData::MethodNumber::load(p)};
        return true;
    });
    return found;
}

std::string label(const Member& m, std::uint64_t index) {
    std::string_view n = m.name;
    bool fine = !n.empty();
    for (std::size_t i = 0; fine && i < n.size();) {
        auto c = static_cast<unsigned char>(n[i]);
        if (c < 0x20 || c == 0x7f) {
            fine = false;
        } else if (c < 0x80) {
            i++;
        } else {
            // Lead bytes 0x80 to 0xc1 give 0. Those from 0xf5 up fall through to 3, hence the
            // separate test below.
            std::size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
            if (len == 0 || c >= 0xf5 || i + len > n.size()) {
                fine = false;
                break;
            }
            for (std::size_t k = 1; k < len; k++)
                if ((static_cast<unsigned char>(n[i + k]) & 0xc0) != 0x80) fine = false;
            i += len;
        }
    }
    if (fine) return "'" + std::string(n) + "'";
    return "entry " + std::to_string(index);
}

}  // namespace detail
}  // namespace zip
