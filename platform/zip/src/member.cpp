#include <algorithm>
#include <iterator>

#include "codecs/table.hpp"
#include "fields.hpp"
#include "zip/member.hpp"

namespace zip {

namespace {

// The method number of each class that stands for one method, in the classes' order.
constexpr std::uint16_t CLASS_NUMBER[] = {0, 8, 9, 12, METHOD_AES, 93, 14, 95, 98};
static_assert(std::size(CLASS_NUMBER) == static_cast<std::size_t>(Method::Other));

}  // namespace

Method method_class(std::uint16_t number) {
    const auto* at = std::ranges::find(CLASS_NUMBER, number);
    return static_cast<Method>(at - std::begin(CLASS_NUMBER));
}

std::string_view method_text(Method m) {
    const auto i = static_cast<std::size_t>(m);
    if (m == Method::Aes) return "AES";
    if (i >= std::size(CLASS_NUMBER)) return "Other";
    // Every other class is a method of the codecs, under their name for it.
    return codecs::zip_method(CLASS_NUMBER[i])->name;
}

namespace detail {

Result<void> apply_extra(Member& m, std::string_view extra, Zip64Wants wants, const char* what,
                         std::uint64_t number) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(extra.data());
    std::size_t left = extra.size();
    while (left >= ExtraHeader::SIZE) {
        std::uint16_t id = ExtraHeader::Id::load(p);
        std::size_t size = ExtraHeader::Length::load(p);
        p += ExtraHeader::SIZE;
        left -= ExtraHeader::SIZE;
        if (size > left) break;
        if (id == EXTRA_ZIP64) {
            const std::uint8_t* f = p;
            std::size_t have = size;
            auto take64 = [&](std::uint64_t& out) {
                if (have < 8) return false;
                out = le64(f);
                f += 8;
                have -= 8;
                return true;
            };
            bool ok = true;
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
            if (!ok)
                return fail(Error::invalid("the ZIP64 extra field of " + std::string(what) + " " +
                                           std::to_string(number) + " is too short"));
            if (wants.uncompressed || wants.compressed || wants.offset || wants.disk)
                m.zip64 = true;
        } else if (id == EXTRA_AES && size >= AesData::SIZE) {
            AesField a;
            a.vendor_version = AesData::VendorVersion::load(p);
            // The vendor id must read "AE"; any other owner of the id is not ours to use.
            if (AesData::Vendor::load(p) == AES_VENDOR) {
                a.strength = AesData::Strength::load(p);
                a.method = AesData::MethodNumber::load(p);
                m.aes = a;
            }
        }
        p += size;
        left -= size;
    }
    return {};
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
