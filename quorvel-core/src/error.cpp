/*
 * Turns the engine's errors into sentences for the user, in English or Chinese, and builds errors
 * from system codes and from the ZIP component's faults. fmt takes the current language and hands
 * over to fmt_in, which visits the stored alternative with one lambda for each kind of error.
 * Sentences with values in them go through pick_format, which chooses between two templates. The
 * factories near the end decide which alternative a failure becomes, and so which sentence the
 * user sees.
 */
#include "quorvel/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "io/stream.hpp"
#include "quorvel/limits.hpp"
#include "quorvel/utf8.hpp"

namespace quorvel {

namespace {

// Joins the lambdas' call operators into one callable, so that std::visit reaches the right one by
// overload resolution. No lambda in fmt_in takes auto, so an alternative that matches none of them
// stops the build.
template <class... Ts>
struct Overload : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

// Both templates get the same arguments in the same order, so a translation has to keep the order
// of its placeholders. They are parsed at run time: a placeholder without an argument throws
// instead of failing the build.
std::string pick_format(bool en, std::string_view e, std::string_view z, auto&&... args) {
    return ::fmt::vformat(en ? e : z, ::fmt::make_format_args(args...));
}

// "/a/b.7z.002" gives "b.7z.002"; a path without a last component, such as "/a/", is shown whole.
std::string volume_name(const std::filesystem::path& path) {
    if (path.has_filename()) return utf8::path_text(path.filename());
    return utf8::path_text(path);
}

}  // namespace

bool Error::Io::not_found() const {
    return code == ENOENT;
}

std::string Error::fmt() const {
    return fmt_in(i18n::lang());
}

// std::visit needs one return type from all the lambdas, which is why the plain literals are
// wrapped in std::string.
std::string Error::fmt_in(bool en) const {
    using limits::size_text;
    return std::visit(
        Overload{
            [&](const Io& e) { return pick_format(en, "File error: {}", "文件错误: {}", e.text); },
            [&](const Unrecognised&) {
                return std::string(en ? "Unrecognised archive format" : "无法识别的压缩格式");
            },
            [&](const Unsupported& e) {
                return pick_format(en, "Unsupported format or feature: {}",
                                   "不支持的格式或特性: {}", e.text);
            },
            [&](const Zip& e) {
                return pick_format(en, "ZIP error: {}", "ZIP 错误: {}", e.error.display());
            },
            [&](const SevenZ& e) { return pick_format(en, "7z error: {}", "7z 错误: {}", e.text); },
            [&](const Rar& e) {
                return pick_format(en, "RAR error: {}", "RAR 错误: {}", e.error.display());
            },
            [&](const PasswordRequired&) {
                return std::string(en ? "The archive is encrypted and needs a password"
                                      : "该压缩包已加密，需要密码");
            },
            [&](const WrongPassword&) { return std::string(en ? "Wrong password" : "密码错误"); },
            [&](const MissingVolume& e) {
                return pick_format(en, "Volume {} is missing; keep all the volumes in one folder",
                                   "缺少分卷 {}, 请把所有分卷放在同一个文件夹中",
                                   volume_name(e.path));
            },
            [&](const Cancelled&) { return std::string(en ? "Cancelled" : "操作已取消"); },
            [&](const UnsafePath& e) {
                return pick_format(en, "Refused an unsafe path in the archive: {}",
                                   "压缩包内的路径不安全，已拒绝: {}", e.name);
            },
            [&](const NoSpace& e) {
                return pick_format(
                    en,
                    "Extracting needs about {} but the destination has only {} free; "
                    "make room or choose another folder",
                    "解压后约 {}, 目标位置只剩 {}, 放不下; 请清理空间或换一个目标文件夹",
                    size_text(e.needed), size_text(e.free));
            },
            [&](const Bomb& e) {
                // One alternative serves two findings: a name in either field means overlapping
                // members, and two empty names mean that the total size gave the archive away.
                if (!e.first.empty() || !e.second.empty()) {
                    return pick_format(en,
                                       "The members {} and {} share data in the archive, which "
                                       "is {} but would unpack to {}; overlapping members look "
                                       "like a decompression bomb and were refused",
                                       "成员 {} 与 {} 共用压缩包中的同一段数据, 压缩包只有 {}, "
                                       "却会解压出 {}; 成员重叠疑似解压炸弹, 已拒绝",
                                       e.first, e.second, size_text(e.packed),
                                       size_text(e.unpacked));
                }
                // The max keeps a packed size of 0 from dividing by zero. The division rounds
                // down: 1050 bytes out of 100 give 10, told as above 10:1.
                const std::uint64_t ratio = e.unpacked / std::max<std::uint64_t>(e.packed, 1);
                return pick_format(
                    en,
                    "The archive is {} but claims to unpack to {} (a ratio above {}:1); "
                    "it looks like a decompression bomb and was refused",
                    "压缩包只有 {}, 却声明解压后有 {} (压缩比超过 {}:1), 疑似解压炸弹, 已拒绝",
                    size_text(e.packed), size_text(e.unpacked), ratio);
            },
            [&](const TooLarge& e) {
                return pick_format(
                    en,
                    "The archive claims to unpack to about {}, over the allowed limit "
                    "of {}; refused",
                    "压缩包声明解压后约 {}, 超过允许的上限 {}, 已拒绝", size_text(e.claimed),
                    size_text(e.limit));
            },
            [&](const DecoderMemory& e) {
                return pick_format(
                    en,
                    "Unpacking this archive needs {} of decoder memory; this machine "
                    "allows at most {} (3/4 of physical memory, 4 GB at most); refused",
                    "解压这个压缩包需要 {} 解码器内存, 本机最多允许 {} (物理内存的 3/4, "
                    "不超过 4 GB), 已拒绝",
                    size_text(e.needed), size_text(e.allowed));
            },
            [&](const Message& e) { return e.text; },
            [&](const Output& e) { return e.text; },
        },
        value);
}

// The ZIP component has no kind of its own for a missing password: it is an UnsupportedArchive
// with one fixed text, so both must match. Any other UnsupportedArchive stays a ZIP error with its
// own wording.
Error Error::from(zip::Error error) {
    if (error.kind == zip::ErrorKind::UnsupportedArchive && error.text == zip::PASSWORD_REQUIRED)
        return PasswordRequired{};
    if (error.kind == zip::ErrorKind::InvalidPassword) return WrongPassword{};
    return Zip{std::move(error)};
}

std::string system_text(int code) {
    return io::system_text(code);
}

// The code is kept beside the text because not_found compares the number, not the words.
Error Error::io(int code) {
    return Io{code, system_text(code)};
}

Error Error::io(std::string text, int code) {
    return Io{code, std::move(text)};
}

// Finds a stop that travelled as an I/O error. Both the code 0 and the exact CANCELLED_TEXT are
// required, so a system error with a real code never passes for one; the Cancelled alternative
// itself answers false here.
bool Error::is_cancelled_io() const {
    const Io* e = get<Io>();
    return e && e->code == 0 && e->text == CANCELLED_TEXT;
}

}  // namespace quorvel
