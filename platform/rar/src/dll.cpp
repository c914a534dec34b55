// The library's C interface over the header reader and the decoders.
#include "rar/dll.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive.hpp"
#include "blake2sp.hpp"
#include "crypt.hpp"
#include "rar/limits.hpp"
#include "text.hpp"
#include "unpack.hpp"

namespace rar {

namespace {

// Shared by every open handle and read again for each member, so it is atomic:
// set_dictionary_limit may run while another thread extracts. The start value is 4 GiB.
std::atomic<std::uint64_t> dictionary_limit{std::uint64_t(4) << 30};

// A null pointer gives an empty string, which process() relies on when the caller passes no
// destination folder.
std::string utf8_of(const wchar_t* w) {
    std::string out;
    for (; w && *w; ++w) put_utf8(out, static_cast<std::uint32_t>(*w));
    return out;
}

// UTF-8 into at most cap - 1 wide units and a NUL (invalid bytes become U+FFFD).
void wide_of(std::string_view s, wchar_t* out, std::size_t cap) {
    // `cap` must be at least 1, because the NUL is written even for an empty string.
    std::size_t o = 0;
    for (std::size_t i = 0; i < s.size() && o + 1 < cap;) {
        std::uint32_t cp = 0;
        // A failed decode moves `i` by one byte, so the loop still advances: the bytes 61 FF 62
        // give three units, with U+FFFD in the middle. With a `cap` of 3 only the first two fit
        // before the NUL.
        if (!next_code_point(s, i, cp)) cp = 0xFFFD;
        out[o++] = static_cast<wchar_t>(cp);
    }
    out[o] = 0;
}

struct Handle;
// Declared ahead of Handle because the lambdas in its constructor call both functions.
std::optional<std::string> ask_password(Handle& h);
bool ask_volume(Handle& h, const std::string& path, bool exists);

// The state behind the opaque pointer of the C interface. `have` and `processed` form its small
// state machine: RARReadHeaderEx sets them to true and false, and process() or a listing call
// turns `processed` true again, so a header's data can be dealt with once.
struct Handle {
    Handle()
        : reader(Asks{
              [this] { return ask_password(*this); },
              [this](const std::string& p, bool exists) { return ask_volume(*this, p, exists); }}) {
    }
    // The lambdas given to `reader` hold `this`, so a copy would ask its questions through the
    // handle it was copied from.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Reader reader;
    unsigned mode = RAR_OM_LIST;
    UNRARCALLBACK callback = nullptr;
    long user_data = 0;
    Member cur;
    bool have = false;      // a header was read
    bool processed = true;  // its data was dealt with
    std::optional<std::string> password;
    // Kept apart from `password` so that a refusal is remembered too and the user is not asked
    // again for each member.
    bool asked = false;
    std::map<std::string, std::string> written;  // member name -> the file it was written to
    // The decoders are made on first use and kept for the life of the handle, since a solid member
    // refers back to data that the members before it left in the window.
    std::unique_ptr<Unpack5> unpack5;
    std::unique_ptr<Unpack15> unpack15;
    std::unique_ptr<Unpack3> unpack3;
    bool solid_broken = false;  // a solid stream that failed cannot go on
};

// Without a callback the answer is -1, which the callers below take as a refusal. Pointers travel
// as `long`, so `long` must be as wide as a pointer.
int call(Handle& h, unsigned msg, long p1, long p2) {
    return h.callback ? h.callback(msg, h.user_data, p1, p2) : -1;
}

std::optional<std::string> ask_password(Handle& h) {
    if (h.asked) return h.password;
    h.asked = true;
    std::vector<wchar_t> buf(512, 0);
    if (call(h, UCM_NEEDPASSWORDW, reinterpret_cast<long>(buf.data()), 512) < 0)
        return std::nullopt;
    // The callback may fill the whole buffer, so the last unit is forced to NUL before the text is
    // read; a password therefore has at most 511 units. An empty one counts as none given.
    buf.back() = 0;
    if (buf[0] == 0) return std::nullopt;
    h.password = utf8_of(buf.data());
    return h.password;
}

bool ask_volume(Handle& h, const std::string& path, bool exists) {
    // One unit per UTF-8 byte plus the NUL is enough, because a code point takes at least one byte
    // and wide_of writes one unit for it.
    std::vector<wchar_t> buf(path.size() + 1, 0);
    wide_of(path, buf.data(), buf.size());
    const int answer = call(h, UCM_CHANGEVOLUMEW, reinterpret_cast<long>(buf.data()),
                            exists ? RAR_VOL_NOTIFY : RAR_VOL_ASK);
    // For a volume that exists the call is only a notice and its answer is not used. For a missing
    // one, -1 gives up, and so does having no callback.
    return exists || answer != -1;
}

// The packed bytes of the current member over all its parts, decrypted.
class Packed {
  public:
    Packed(Handle& h, Member& m) : h_(h), m_(m) {}

    // Must succeed before the first read(): it sets up `cbc_`, and read() hands out the packed
    // bytes undecrypted while that is empty.
    int start() {
        if (!m_.encrypted()) return 0;
        auto password = ask_password(h_);
        if (!password) return ERAR_MISSING_PASSWORD;
        password_ = *password;
        return key_part();
    }

    // Set only for a RAR5 encrypted member; process() takes the checksum key from it.
    const std::optional<Key5>& key5() const { return key5_; }

    // Up to n bytes; 0 at the end; negative with `error` set.
    long read(std::uint8_t* out, std::size_t n) {
        if (!cbc_) return raw(out, n, false);
        // Each part is encrypted on its own, in whole blocks: keep the decrypted remainder for
        // the next call, and start the cipher again with the next part's own parameters.
        while (have_ == 0) {
            std::size_t got = 0;
            // Filled until the block is full or the part ends, so a count that is not a multiple
            // of 16 can arise only at the end of a part. A part of 100,000 bytes comes as 65,536
            // and then 34,464, both whole blocks.
            while (got < sizeof block_) {
                const long r = raw(block_ + got, sizeof block_ - got, true);
                if (r < 0) return r;
                if (r == 0) break;
                got += static_cast<std::size_t>(r);
            }
            // Trailing bytes short of a whole cipher block cannot be decrypted and are dropped.
            // When nothing else is left, the part is finished and the next one is opened.
            got -= got % 16;
            if (got == 0) {
                if (!m_.split_after) return 0;
                if (int rc = next_part(); rc != 0) {
                    error = rc;
                    return -1;
                }
                // Follows next_part() because it reads the salt and IV from `m_`, which must
                // describe the new part by then.
                if (int rc = key_part(); rc != 0) {
                    error = rc;
                    return -1;
                }
                continue;
            }
            cbc_->decrypt(block_, got);
            have_ = got;
            at_ = 0;
        }
        const std::size_t k = std::min(n, have_);
        std::memcpy(out, block_ + at_, k);
        at_ += k;
        have_ -= k;
        return static_cast<long>(k);
    }

    int error = 0;

  private:
    // The cipher of the current part; a key is derived again only for a new salt.
    int key_part() {
        if (m_.crypt.version == 5) {
            // Checked before derive5, whose work doubles with each step of this exponent.
            if (m_.crypt.kdf_log2 > MAX_KDF_LOG2) return ERAR_BAD_DATA;
            if (!key5_ || salt_ != m_.crypt.salt || log2_ != m_.crypt.kdf_log2) {
                key5_ = derive5(password_, m_.crypt.salt, m_.crypt.kdf_log2);
                salt_ = m_.crypt.salt;
                log2_ = m_.crypt.kdf_log2;
            }
            // Where the header carries a check value, a wrong password is found here, before any
            // data is decrypted or decoded.
            if (m_.crypt.has_check && key5_->check != m_.crypt.check) return ERAR_BAD_PASSWORD;
            // Built anew even when the key is reused: CBC chaining must restart from this part's
            // IV, not from the last block of the part before.
            cbc_.emplace(key5_->key, m_.crypt.iv);
            return 0;
        }
        if (m_.crypt.version == 4) {
            // RAR4 derives the IV along with the key, so parts with the same salt share both, and
            // only the chaining starts over.
            if (!key4_ || salt_ != m_.crypt.salt) {
                key4_ =
                    derive4(password_, std::span<const std::uint8_t, 8>(m_.crypt.salt.data(), 8));
                salt_ = m_.crypt.salt;
            }
            cbc_.emplace(key4_->key, key4_->iv);
            return 0;
        }
        return ERAR_UNKNOWN_FORMAT;
    }

    int next_part() {
        if (int rc = h_.reader.continue_in_next(m_); rc != 0) return rc;
        // `offset_` counts within one part, so it returns to 0 as soon as `m_` describes the next
        // one.
        offset_ = 0;
        return 0;
    }

    // Packed bytes of this part, or of the parts after it too unless `within_part`.
    long raw(std::uint8_t* out, std::size_t n, bool within_part) {
        // A loop rather than a single test, since the next part may hold no packed bytes. With
        // `within_part` it stops at the boundary instead, so that bytes under two different
        // ciphers never meet in one block.
        while (offset_ >= m_.packed) {
            if (!m_.split_after || within_part) return 0;
            if (int rc = next_part(); rc != 0) {
                error = rc;
                return -1;
            }
        }
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, m_.packed - offset_));
        if (int rc = h_.reader.read_data(m_, offset_, out, k); rc != 0) {
            error = rc;
            return -1;
        }
        offset_ += k;
        return static_cast<long>(k);
    }

    Handle& h_;
    Member& m_;
    std::uint64_t offset_ = 0;
    std::optional<Cbc> cbc_;
    std::string password_;
    std::optional<Key5> key5_;
    std::optional<Key4> key4_;
    std::array<std::uint8_t, 16> salt_{};
    unsigned log2_ = 0;
    std::uint8_t block_[64 * 1024];
    std::size_t have_ = 0, at_ = 0;
};

// Every part of the current member read past without decoding.
int skip_parts(Handle& h) {
    // continue_in_next updates `h.cur` in place, and the loop ends once the part it moved to is
    // not split further. After this `h.cur` describes the last part, which the checks in process()
    // depend on.
    while (h.cur.split_after)
        if (int rc = h.reader.continue_in_next(h.cur); rc != 0) return rc;
    return 0;
}

// Owns the descriptor of the file being written. The destructor only closes it, so a path that
// fails midway must call discard() to keep a partial file from staying behind.
struct Output {
    int fd = -1;
    std::string path;
    ~Output() {
        if (fd >= 0) ::close(fd);
    }
    int open(const std::string& p) {
        path = p;
        // Never through a link: a link at the target is a file the member must not write.
        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        return fd < 0 ? ERAR_ECREATE : 0;
    }
    int write(const std::uint8_t* data, std::size_t n) {
        // write() may take fewer bytes than asked or be interrupted by a signal, so it is repeated
        // until all are out; a result of 0 is treated as an error rather than retried forever.
        while (n > 0) {
            const ssize_t w = ::write(fd, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return ERAR_EWRITE;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return 0;
    }
    // Reports the result because some file systems deliver a write error only at close. `fd` is
    // cleared so that the destructor does not close the number a second time.
    int close() {
        const int rc = ::close(fd);
        fd = -1;
        return rc == 0 ? 0 : ERAR_ECLOSE;
    }
    void discard() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Creates the folders of a path below `base` (each component, without following links).
int make_parents(const std::string& path) {
    // Each slash ends one folder: for "out/a/b.txt" it handles "out" and then "out/a", and leaves
    // the last component to the caller. Starting at 1 passes over the root of an absolute path.
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        struct stat st {};
        // lstat reports a link as itself, so a link standing where a folder should be fails the
        // directory test even when it points to one.
        if (::lstat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return ERAR_ECREATE;
            continue;
        }
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return ERAR_ECREATE;
    }
    return 0;
}

// Deals with the data of the current member: RAR_EXTRACT writes it, RAR_SKIP passes over it, and
// another operation decodes and checks it without a file. It settles the target path, handles
// folders and copies of earlier files, then runs the packed bytes through Packed, a decoder and
// `emit`, and compares size and checksums last. The result is 0 or an ERAR_ code.
int process(Handle& h, int op, const wchar_t* dest_path, const wchar_t* dest_name) {
    Member& m = h.cur;
    // Set before any work, so that a member that fails is not tried again by the next
    // RARReadHeaderEx, and the caller can go on to the members after it.
    h.processed = true;
    std::string target;
    if (op == RAR_EXTRACT) {
        // A full name from the caller is used as given, and no parent folders are made for it.
        if (dest_name && *dest_name) {
            target = utf8_of(dest_name);
        } else {
            // Our own naming: the member's name below the folder, with no part that climbs.
            std::string base = utf8_of(dest_path);
            if (base.empty()) base = ".";
            std::string clean;
            std::size_t i = 0;
            const std::string& n = m.name;
            // Splits at each slash and drops empty, "." and ".." parts: "../a//./b.txt" becomes
            // "/a/b.txt", and with the base "." the target is "./a/b.txt". The last part ends at
            // n.size(), which puts `i` one past it and ends the loop.
            while (i <= n.size()) {
                const std::size_t j = std::min(n.find('/', i), n.size());
                const std::string part = n.substr(i, j - i);
                if (!part.empty() && part != "." && part != "..") clean += "/" + part;
                i = j + 1;
            }
            // A name such as ".." leaves nothing to create, so the member is passed over and
            // reported as a success.
            if (clean.empty()) return skip_parts(h);
            target = base + clean;
            if (int rc = make_parents(target); rc != 0) return rc;
        }
    }
    if (m.is_dir) {
        if (int rc = skip_parts(h); rc != 0) return rc;
        // A folder that exists already is no error, as members extracted before may have created
        // it as a parent.
        if (op == RAR_EXTRACT && ::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST)
            return ERAR_ECREATE;
        return 0;
    }
    // The RAR 1.5 decoder, the RAR 2.0 one (version 26 for large files) and the RAR 2.9 one
    // (RAR 3 and 4 write it too, version 36 for large files).
    const unsigned old = m.unpack_version;
    const unsigned version = old == 15                ? 15
                             : old == 20 || old == 26 ? 20
                             : old == 29 || old == 36 ? 29
                                                      : 0;
    const bool old_lz = m.format == 4 && version != 0;
    // Stored members (method 0) do not go through a decoder, so they add nothing to its window and
    // can be skipped without reading their data.
    const bool solid_lz = (m.format == 5 || old_lz) && m.method != 0;
    // In a solid archive a skipped member must still be decoded, because later members copy from
    // the window it fills. Elsewhere skipping only walks the parts.
    if (op == RAR_SKIP && !(solid_lz && h.reader.solid_archive())) return skip_parts(h);
    if (m.format == 4 && m.method != 0 && !old_lz) {
        skip_parts(h);
        return ERAR_UNKNOWN_FORMAT;  // a method older than RAR 1.5
    }
    if (m.method != 0 && m.unpack_version == 0) return ERAR_UNKNOWN_FORMAT;
    Output out;
    if (op == RAR_EXTRACT) {
        if (m.redirect == Redirect::HardLink || m.redirect == Redirect::FileCopy) {
            // Done first so that the reader stands past this member whatever happens to the copy.
            if (int rc = skip_parts(h); rc != 0) return rc;
            // The content of the file named, as this extraction wrote it; when it wrote none,
            // nothing is written and the caller sees the file missing.
            auto found = h.written.find(m.target);
            if (found == h.written.end()) return 0;
            const int in = ::open(found->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (in < 0) return 0;
            if (int rc = out.open(target); rc != 0) {
                ::close(in);
                return rc;
            }
            std::vector<std::uint8_t> buf(256 * 1024);
            for (;;) {
                const ssize_t r = ::read(in, buf.data(), buf.size());
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    ::close(in);
                    out.discard();
                    return ERAR_EREAD;
                }
                if (r == 0) break;
                if (int rc = out.write(buf.data(), static_cast<std::size_t>(r)); rc != 0) {
                    ::close(in);
                    out.discard();
                    return rc;
                }
            }
            ::close(in);
            // Recorded under this member's own name too, so a later member that refers to the copy
            // finds it.
            h.written[m.name] = target;
            return out.close();
        }
        if (int rc = out.open(target); rc != 0) return rc;
    }
    // Reached when nothing is being written: such a member takes its content from another file and
    // has none to check here.
    if (m.redirect == Redirect::HardLink || m.redirect == Redirect::FileCopy) return skip_parts(h);

    std::uint32_t crc = 0;
    Blake2sp blake;
    std::uint64_t produced = 0;
    const bool link = m.format == 5 && m.redirect != Redirect::None;
    // Takes the output of both the stored path and the decoders: it updates the checksums and the
    // count, offers the bytes to the callback, and then writes them if a file is open. A non-zero
    // answer, such as for a callback that returned -1, stops the member.
    auto emit = [&](const std::uint8_t* data, std::size_t n) -> int {
        crc = static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
        if (m.blake2) blake.update({data, n});
        produced += n;
        if (h.callback && h.callback(UCM_PROCESSDATA, h.user_data, reinterpret_cast<long>(data),
                                     static_cast<long>(n)) == -1)
            return ERAR_UNKNOWN;
        if (out.fd >= 0) return out.write(data, n);
        return 0;
    };
    Packed packed(h, m);
    int rc = packed.start();
    if (rc == 0) {
        if (m.method == 0) {
            std::vector<std::uint8_t> buf(256 * 1024);
            // Encrypted stored data is padded to whole 16-byte blocks, so the stated size must cut
            // the padding off. A 20-byte member is packed as 32 bytes: the first read asks for 20,
            // the next would ask for 0 and the loop ends.
            const bool limit = m.encrypted() && !m.size_unknown;
            while (rc == 0) {
                std::size_t want = buf.size();
                if (limit)
                    want = static_cast<std::size_t>(
                        std::min<std::uint64_t>(want, m.unpacked - produced));
                if (want == 0) break;
                const long got = packed.read(buf.data(), want);
                if (got < 0) rc = packed.error;
                if (got <= 0) break;
                rc = emit(buf.data(), static_cast<std::size_t>(got));
            }
        } else {
            // A dictionary above the limit needs a positive answer from the callback, which gets
            // both sizes in KiB; without a callback it is refused.
            if (m.dictionary > dictionary_limit.load() &&
                call(h, UCM_LARGEDICT, static_cast<long>(m.dictionary / 1024),
                     static_cast<long>(dictionary_limit.load() / 1024)) <= 0) {
                rc = ERAR_LARGE_DICT;
            } else if (h.solid_broken && m.solid) {
                rc = ERAR_BAD_DATA;
            } else {
                PackedSource src;
                src.read = [&](std::uint8_t* o, std::size_t n) {
                    const long r = packed.read(o, n);
                    // Passes the real cause on, such as a missing volume or a bad password, so
                    // that the decoder need not report it as damaged data.
                    if (r < 0) src.error = packed.error;
                    return r;
                };
                const bool discard = op == RAR_SKIP;
                // While skipping, the bytes serve only to fill the decoder's window, so they reach
                // neither the checksums nor the callback.
                const Sink sink = [&](const std::uint8_t* d, std::size_t n) {
                    return discard ? 0 : emit(d, n);
                };
                if (version == 15) {
                    if (!h.unpack15) h.unpack15 = std::make_unique<Unpack15>();
                    // This decoder has no way to be told that the size is unknown, so such a
                    // member is refused.
                    rc = m.size_unknown ? ERAR_BAD_DATA
                                        : h.unpack15->decode(src, sink, m.unpacked, m.solid);
                } else if (old_lz) {
                    // One object serves both version 20 and 29, and `version` picks the decoder
                    // for each member.
                    if (!h.unpack3) h.unpack3 = std::make_unique<Unpack3>();
                    rc = h.unpack3->decode(src, sink, m.unpacked, !m.size_unknown, m.solid,
                                           dictionary_limit.load(), version);
                } else {
                    if (!h.unpack5) h.unpack5 = std::make_unique<Unpack5>();
                    rc = h.unpack5->decode(src, sink, m.unpacked, !m.size_unknown, m.solid,
                                           m.dictionary);
                }
                // A failure from the sink counts as well: a full disk or a cancelling callback
                // stops decoding midway and leaves the window incomplete for the solid members
                // that follow.
                if (rc != 0) h.solid_broken = true;
                if (discard) {
                    if (rc == 0) rc = skip_parts(h);
                    return rc;
                }
            }
        }
    }
    // Decoding may end before the last part is reached. The remaining parts are walked before the
    // checks, which then compare with the size and checksums that the last part leaves in `m`.
    if (rc == 0) rc = skip_parts(h);
    if (rc == 0 && !link) {
        if (!m.size_unknown && produced != m.unpacked) rc = ERAR_BAD_DATA;
        const auto& key = packed.key5();
        const bool mac = key && m.crypt.use_mac;
        // With `use_mac` the stored value is not the plain CRC-32 but one keyed by the password,
        // so the computed one goes through the same transform before they are compared.
        if (m.has_crc && (mac ? mac_crc(crc, key->hash_key) : crc) != m.crc) rc = ERAR_BAD_DATA;
        if (m.blake2) {
            auto d = blake.final();
            if (mac) d = mac_digest(d, key->hash_key);
            if (d != *m.blake2) rc = ERAR_BAD_DATA;
        }
        // A wrong key decrypts to noise, and a mismatch here looks the same as damage, so for an
        // encrypted member it is reported as a bad password.
        if (rc == ERAR_BAD_DATA && m.encrypted()) rc = ERAR_BAD_PASSWORD;
    }
    // For the remaining kinds of redirect, the file receives the text of the link's target as its
    // content; no link is created.
    if (rc == 0 && link && out.fd >= 0)
        rc = out.write(reinterpret_cast<const std::uint8_t*>(m.target.data()), m.target.size());
    if (out.fd >= 0) {
        if (rc != 0) {
            out.discard();
        } else {
            rc = out.close();
            // Kept for later hard links and file copies, which look up their source by member
            // name.
            h.written[m.name] = target;
        }
    }
    return rc;
}

}  // namespace

void set_dictionary_limit(std::uint64_t bytes) {
    dictionary_limit.store(bytes);
}

}  // namespace rar

extern "C" {

// Answers a handle that the caller owns and must give to RARCloseArchive, or null with the reason
// in OpenResult. A null `data` leaves nowhere to put a reason.
void* RAROpenArchiveEx(RAROpenArchiveDataEx* data) {
    using namespace rar;
    if (!data) return nullptr;
    auto h = std::make_unique<Handle>();
    h->mode = data->OpenMode;
    // Set before open(), so that a question the reader asks while opening can already reach the
    // caller.
    h->callback = data->Callback;
    h->user_data = data->UserData;
    const std::string path =
        data->ArcNameW ? utf8_of(data->ArcNameW) : std::string(data->ArcName ? data->ArcName : "");
    data->CmtSize = 0;
    data->CmtState = 0;
    const int rc = h->reader.open(path);
    data->OpenResult = static_cast<unsigned>(rc);
    if (rc != 0) return nullptr;
    data->Flags = h->reader.solid_archive() ? 0x0008 : 0;
    return h.release();
}

int RARCloseArchive(void* handle) {
    delete static_cast<rar::Handle*>(handle);
    return ERAR_SUCCESS;
}

int RARReadHeaderEx(void* handle, RARHeaderDataEx* header) {
    using namespace rar;
    auto* h = static_cast<Handle*>(handle);
    if (!h || !header) return ERAR_BAD_ARCHIVE;
    // The caller may read headers without processing them. The member left over is skipped first,
    // which in a solid archive can mean decoding it, and an error from that is returned in place
    // of the next header.
    if (h->have && !h->processed) {
        if (int rc = process(*h, RAR_SKIP, nullptr, nullptr); rc != 0) return rc;
    }
    for (;;) {
        if (int rc = h->reader.next(h->cur); rc != 0) return rc;
        // Outside the listing of parts, a part continued from a volume before is no member.
        if (h->mode == RAR_OM_LIST_INCSPLIT || !h->cur.split_before) break;
    }
    h->have = true;
    h->processed = false;
    const Member& m = h->cur;
    // Fields not filled below, such as Hash for a member without BLAKE2sp, then read as zero.
    std::memset(header, 0, sizeof *header);
    wide_of(h->reader.volume_path(), header->ArcNameW, 1024);
    wide_of(m.name, header->FileNameW, 1024);
    header->Flags = (m.split_before ? RHDF_SPLITBEFORE : 0) |
                    (m.split_after ? RHDF_SPLITAFTER : 0) | (m.encrypted() ? RHDF_ENCRYPTED : 0) |
                    (m.solid ? RHDF_SOLID : 0) | (m.is_dir ? RHDF_DIRECTORY : 0);
    // Sizes of 64 bits are split into halves: 5 GiB is 0x140000000, which gives 0x40000000 here
    // and 1 in PackSizeHigh.
    header->PackSize = static_cast<unsigned>(m.packed);
    header->PackSizeHigh = static_cast<unsigned>(m.packed >> 32);
    // An unknown size is shown as 0x7FFFFFFF in both halves.
    const std::uint64_t unp = m.size_unknown ? 0x7FFFFFFF7FFFFFFFull : m.unpacked;
    header->UnpSize = static_cast<unsigned>(unp);
    header->UnpSizeHigh = static_cast<unsigned>(unp >> 32);
    header->HostOS = m.host_os;
    header->FileCRC = m.crc;
    header->FileTime = m.dos_time;
    header->UnpVer = m.unpack_version;
    header->Method = 0x30 + m.method;
    header->FileAttr = m.attributes;
    // Given in KiB and held to the largest 32-bit value instead of wrapping: 4 GiB becomes
    // 4194304.
    header->DictSize =
        static_cast<unsigned>(std::min<std::uint64_t>(m.dictionary / 1024, UINT32_MAX));
    // BLAKE2sp is named first when a member has both checksums; FileCRC is filled in either way.
    header->HashType = m.blake2 ? 2 : m.has_crc ? 1 : 0;
    if (m.blake2) std::memcpy(header->Hash, m.blake2->data(), 32);
    header->RedirType = static_cast<unsigned>(m.redirect);
    header->MtimeLow = static_cast<unsigned>(m.filetime);
    header->MtimeHigh = static_cast<unsigned>(m.filetime >> 32);
    return ERAR_SUCCESS;
}

int RARProcessFileW(void* handle, int operation, wchar_t* dest_path, wchar_t* dest_name) {
    using namespace rar;
    auto* h = static_cast<Handle*>(handle);
    // Needs a header from RARReadHeaderEx and accepts one call for it; a second call for the same
    // member is refused.
    if (!h || !h->have || h->processed) return ERAR_BAD_ARCHIVE;
    if (h->mode == RAR_OM_LIST_INCSPLIT || h->mode == RAR_OM_LIST) {
        // Listing reads past the data of this part alone.
        h->processed = true;
        return 0;
    }
    return process(*h, operation, dest_path, dest_name);
}
}
