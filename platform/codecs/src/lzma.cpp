// liblzma: ZIP LZMA members, raw LZMA1/LZMA2, .xz and .lzma streams.
#include <lzma.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/methods.hpp"
#include "io/endian.hpp"
#include "pump.hpp"

namespace codecs {
namespace {

// Turns a liblzma code into our error, with `what` naming the format in the text. LZMA_BUF_ERROR
// means that no progress was possible, which a reader that has run out of input sees as data cut
// short.
Error lzma_error(lzma_ret rc, const char* what) {
    switch (rc) {
        case LZMA_MEM_ERROR:
            return Error::make(ErrorKind::Memory, std::string("out of memory in ") + what);
        case LZMA_FORMAT_ERROR:
            return Error::data(std::string("not ") + what + " data");
        case LZMA_OPTIONS_ERROR:
            return Error::make(ErrorKind::Unsupported,
                               std::string("unsupported ") + what + " options");
        case LZMA_DATA_ERROR:
            return Error::data(std::string("invalid ") + what + " data");
        case LZMA_BUF_ERROR:
            return Error::data("unexpected end of data");
        case LZMA_UNSUPPORTED_CHECK:
            return Error::make(ErrorKind::Unsupported,
                               std::string("unsupported integrity check in ") + what + " data");
        default:
            return Error::make(ErrorKind::Internal,
                               std::string(what) + " decoder error " + std::to_string(rc));
    }
}

// The stream behind all the decoders here. A factory function makes it, sets up z() with the
// liblzma initialiser for its format and passes the result through started(); only then may read()
// be called.
class LzmaDecoder final : public Stream {
  public:
    LzmaDecoder(Input in, const char* what, std::uint64_t limit)
        : feed_(std::move(in), 64 * 1024), what_(what), limit_(limit) {}
    // Also runs when the initialiser failed or was never called: lzma_end accepts a stream that
    // holds only LZMA_STREAM_INIT.
    ~LzmaDecoder() override { lzma_end(&z_); }
    // z_ owns liblzma's internal state, so a copy would free it twice.
    LzmaDecoder(const LzmaDecoder&) = delete;
    LzmaDecoder& operator=(const LzmaDecoder&) = delete;

    lzma_stream& z() { return z_; }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty() || done_) return 0;
        // Set once for the whole call, not per round, so that out.size() - avail_out below counts
        // all the output of this read.
        z_.next_out = out.data();
        z_.avail_out = out.size();
        return detail::pump(feed_, [&]() -> std::optional<Result<std::size_t>> {
            // LZMA_FINISH tells liblzma that no input will follow. Concatenated .xz streams need
            // it: without it their end is never reported.
            lzma_ret rc = detail::step(
                feed_, z_, [&] { return lzma_code(&z_, feed_.ended() ? LZMA_FINISH : LZMA_RUN); });
            std::size_t produced = out.size() - z_.avail_out;
            if (rc == LZMA_STREAM_END) {
                done_ = true;
                return produced;
            }
            // Any output is handed over at once, even if the buffer is not full. A round that only
            // took in input goes on to the next.
            if (rc == LZMA_OK) {
                if (produced) return produced;
                return std::nullopt;
            }
            // liblzma knows here how much it would have needed, so the error can name both that
            // amount and the limit.
            if (rc == LZMA_MEMLIMIT_ERROR)
                return fail(Error::memory_limit(lzma_memusage(&z_), limit_));
            // Bytes already decoded go out first. This code is not fatal to liblzma, so a later
            // read may call it again and then report the shortage.
            if (rc == LZMA_BUF_ERROR && produced) return produced;
            return fail(lzma_error(rc, what_));
        });
    }

  private:
    detail::Feed feed_;
    // Only the pointer is kept, so it must outlive the stream; the callers pass string literals.
    const char* what_;
    // Used for the error text alone. The limit itself is enforced by the factory functions or by
    // the liblzma initialiser they call.
    std::uint64_t limit_;
    lzma_stream z_ = LZMA_STREAM_INIT;
    bool done_ = false;
};

// Takes the decoder by value, so that on a failed start it is destroyed here and its liblzma state
// with it.
Result<StreamPtr> started(std::unique_ptr<LzmaDecoder> d, lzma_ret rc, const char* what) {
    if (rc != LZMA_OK) return fail(lzma_error(rc, what));
    return d;
}

}  // namespace

Result<LzmaZipHeader> parse_lzma_zip_header(std::span<const std::uint8_t> h) {
    if (h.size() < LZMA_ZIP_HEADER_SIZE) return fail(Error::data("LZMA header is truncated"));
    LzmaZipHeader r;
    r.version_major = h[lzma_zip_field::VERSION];
    r.version_minor = h[lzma_zip_field::VERSION + 1];
    unsigned props_size = io::le16(&h[lzma_zip_field::PROPERTIES_SIZE]);
    // The size field is checked because the fields after it are read at fixed places that hold
    // only for 5 bytes of properties.
    if (props_size != 5) {
        return fail(Error::make(
            ErrorKind::Unsupported,
            "LZMA properties of " + std::to_string(props_size) + " bytes are not supported"));
    }
    r.properties = h[lzma_zip_field::PROPERTIES];
    // The byte packs lc, lp and pb as (pb * 5 + lp) * 9 + lc, so 224 (lc 8, lp 4, pb 4) is the
    // highest valid value.
    if (r.properties >= 9 * 5 * 5) return fail(Error::data("invalid LZMA properties"));
    r.dictionary = io::le32(&h[lzma_zip_field::DICTIONARY]);
    return r;
}

Result<StreamPtr> lzma1(Input in, std::span<const std::uint8_t> properties,
                        std::optional<std::uint64_t> size, bool end_marker,
                        std::uint64_t memory_limit) {
    if (properties.size() != LZMA_PROPERTIES_SIZE)
        return fail(Error::data("LZMA properties must be 5 bytes"));
    // The decoder has to learn where the data end from one of the two. Having neither is treated
    // as the caller's mistake, not as damaged data.
    if (!size && !end_marker)
        return fail(Error::make(ErrorKind::Internal, "LZMA data without end marker need a size"));
    unsigned p = properties[0];
    if (p >= 9 * 5 * 5) return fail(Error::data("invalid LZMA properties"));
    lzma_options_lzma opt{};
    // For example 93 gives lc = 93 % 9 = 3, lp = 10 % 5 = 0 and pb = 93 / 45 = 2.
    opt.lc = p % 9;
    opt.lp = p / 9 % 5;
    opt.pb = p / 45;
    opt.dict_size = io::le32(&properties[LZMA_DICTIONARY]);
    // lzma_raw_decoder takes no memory limit, so the dictionary has to be checked before it is
    // allocated. A limit of 0 means none.
    if (memory_limit && opt.dict_size > memory_limit)
        return fail(Error::memory_limit(opt.dict_size, memory_limit));
    // The properties byte can express lc + lp up to 12, but liblzma handles no more than 4. Such
    // data may be valid, hence Unsupported.
    if (opt.lc + opt.lp > LZMA_LCLP_MAX) {
        return fail(Error::make(ErrorKind::Unsupported,
                                "LZMA properties lc + lp above 4 are not supported"));
    }
    // A window larger than the stated one does not change the output, so a small value, even 0, is
    // raised to liblzma's minimum.
    opt.dict_size = std::max<std::uint32_t>(opt.dict_size, LZMA_DICT_SIZE_MIN);
    // The EXT variant of LZMA1 accepts a known size with or without an end marker; the plain raw
    // filter relies on the marker. LZMA_VLI_UNKNOWN closes the list.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    opt.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    // UINT64_MAX stands for an unknown size. The check above makes sure that the end marker is
    // then allowed.
    lzma_set_ext_size(opt, size ? *size : UINT64_MAX);
    auto d = std::make_unique<LzmaDecoder>(std::move(in), "LZMA", memory_limit);
    lzma_ret rc = lzma_raw_decoder(&d->z(), filters);
    return started(std::move(d), rc, "LZMA");
}

Result<StreamPtr> lzma_zip(Input in, const LzmaZipOptions& options) {
    std::array<std::uint8_t, LZMA_ZIP_HEADER_SIZE> h{};
    if (auto r = in->read_exact(h); !r) {
        // A short read is reported as a truncated header; other errors, such as a failed read of
        // the source, pass unchanged.
        if (r.error().kind == ErrorKind::Data) return fail(Error::data("LZMA header is truncated"));
        return fail(std::move(r.error()));
    }
    auto header = parse_lzma_zip_header(h);
    if (!header) return fail(std::move(header.error()));
    if (options.memory_limit && header->dictionary > options.memory_limit)
        return fail(Error::memory_limit(header->dictionary, options.memory_limit));
    // Here the missing size is a fault of the member, so it is a Data error, caught before lzma1()
    // would call it Internal.
    if (!options.size && !options.end_marker)
        return fail(Error::data("LZMA member without end marker has no size"));
    // The input now stands just after the header. lzma1() decodes the properties before it
    // returns, so a span over the local array is enough.
    return lzma1(std::move(in),
                 std::span(h).subspan(lzma_zip_field::PROPERTIES, LZMA_PROPERTIES_SIZE),
                 options.size, options.end_marker, options.memory_limit);
}

// The low bit picks 2 or 3 and the rest is the shift: 0 gives 2 << 11 = 4 KiB, 1 gives 3 << 11 = 6
// KiB, 39 gives 3 << 30 = 3 GiB.
std::optional<std::uint64_t> lzma2_dictionary(std::uint8_t property) {
    if (property > 40) return std::nullopt;
    // The formula would give 4 GiB, one more than 32 bits can hold, so the last value is 4 GiB -
    // 1.
    if (property == 40) return 0xFFFFFFFFu;
    return (std::uint64_t{2} | (property & 1)) << (property / 2 + 11);
}

Result<StreamPtr> lzma2(Input in, std::uint8_t property, std::uint64_t memory_limit) {
    const auto named = lzma2_dictionary(property);
    if (!named) return fail(Error::data("invalid LZMA2 property"));
    const std::uint64_t dict = *named;
    if (memory_limit && dict > memory_limit) return fail(Error::memory_limit(dict, memory_limit));
    lzma_options_lzma opt{};
    // The cast loses nothing, since lzma2_dictionary() never exceeds 0xFFFFFFFF.
    opt.dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(dict, LZMA_DICT_SIZE_MIN));
    // LZMA2 chunks carry their own lc, lp and pb, so the decoder needs only the dictionary size
    // from here.
    opt.lc = LZMA_LC_DEFAULT;
    opt.lp = LZMA_LP_DEFAULT;
    opt.pb = LZMA_PB_DEFAULT;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    auto d = std::make_unique<LzmaDecoder>(std::move(in), "LZMA2", memory_limit);
    lzma_ret rc = lzma_raw_decoder(&d->z(), filters);
    return started(std::move(d), rc, "LZMA2");
}

namespace {

// liblzma runs a branch converter or Delta only in front of LZMA or LZMA2; a 7z coder of its
// own is fed to it as LZMA2 chunks stored uncompressed, which costs one copy.
class StoredLzma2 final : public Stream {
  public:
    explicit StoredLzma2(Input in) : in_(std::move(in)) {}

    // Copies out of buf_, which holds one framed chunk at a time, and refills it when it is used
    // up. A chunk may be spread over several reads, and one read may span several chunks.
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            if (at_ == len_) {
                if (ended_) break;
                // The data go in behind the space for the chunk header, which can be written only
                // once their length is known.
                auto n = in_->read_full(std::span(buf_).subspan(HEAD, CHUNK));
                if (!n) return fail(std::move(n.error()));
                at_ = 0;
                if (*n == 0) {
                    buf_[0] = 0x00;  // the end of the LZMA2 data
                    len_ = 1;
                    ended_ = true;
                } else {
                    buf_[0] = first_ ? 0x01 : 0x02;  // stored chunk, with a reset only first
                    // The size is stored less one, high byte first: 300 bytes give 299, so 0x01
                    // 0x2B, and a full 64 KiB chunk gives 0xFF 0xFF.
                    buf_[1] = static_cast<std::uint8_t>((*n - 1) >> 8);
                    buf_[2] = static_cast<std::uint8_t>(*n - 1);
                    len_ = HEAD + *n;
                    first_ = false;
                }
            }
            const std::size_t n = std::min(out.size() - done, len_ - at_);
            std::memcpy(out.data() + done, buf_.data() + at_, n);
            at_ += n;
            done += n;
        }
        return done;
    }

  private:
    static constexpr std::size_t HEAD = 3;
    static constexpr std::size_t CHUNK = 64 * 1024;
    Input in_;
    std::array<std::uint8_t, HEAD + CHUNK> buf_{};
    std::size_t at_ = 0, len_ = 0;
    bool first_ = true, ended_ = false;
};

// Runs one filter over plain data by putting it before an LZMA2 decoder that reads StoredLzma2's
// chunks. The filter's options point into the caller's frame, so the decoder must be initialised
// before this returns.
Result<StreamPtr> stored_chain(Input in, lzma_filter filter, const char* what) {
    lzma_options_lzma opt{};
    opt.dict_size = 64 * 1024;
    opt.lc = LZMA_LC_DEFAULT;
    opt.lp = LZMA_LP_DEFAULT;
    opt.pb = LZMA_PB_DEFAULT;
    lzma_filter filters[3] = {filter, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The limit of 0 is never reached: the dictionary is fixed at 64 KiB whatever the input says.
    auto d = std::make_unique<LzmaDecoder>(StreamPtr(std::make_unique<StoredLzma2>(std::move(in))),
                                           what, 0);
    lzma_ret rc = lzma_raw_decoder(&d->z(), filters);
    return started(std::move(d), rc, what);
}

}  // namespace

Result<StreamPtr> branch_decoder(Input in, BranchFilter filter,
                                 std::span<const std::uint8_t> properties) {
    // Indexed by the value of BranchFilter, so the order here must follow that enum.
    static constexpr lzma_vli IDS[] = {LZMA_FILTER_X86,  LZMA_FILTER_POWERPC,  LZMA_FILTER_IA64,
                                       LZMA_FILTER_ARM,  LZMA_FILTER_ARMTHUMB, LZMA_FILTER_SPARC,
                                       LZMA_FILTER_ARM64};
    lzma_options_bcj opt{};
    // Four bytes are the little-endian address at which conversion starts; with no properties it
    // stays 0. Other sizes are refused.
    if (properties.size() == 4) {
        opt.start_offset = io::le32(properties.data());
    } else if (!properties.empty()) {
        return fail(Error::make(ErrorKind::Unsupported, "unsupported branch converter properties"));
    }
    return stored_chain(std::move(in), {IDS[static_cast<int>(filter)], &opt}, "branch converter");
}

Result<StreamPtr> delta_decoder(Input in, std::span<const std::uint8_t> properties) {
    if (properties.size() != 1) return fail(Error::data("Delta properties must be 1 byte"));
    lzma_options_delta opt{};
    opt.type = LZMA_DELTA_TYPE_BYTE;
    // The byte holds the distance less one: 0 means 1 and 255 means 256.
    opt.dist = properties[0] + 1u;
    return stored_chain(std::move(in), {LZMA_FILTER_DELTA, &opt}, "Delta");
}

Result<StreamPtr> unxz(Input in, std::uint64_t memory_limit, bool all_streams) {
    auto d = std::make_unique<LzmaDecoder>(std::move(in), "xz", memory_limit);
    // Our 0 means no limit, which liblzma does not understand that way, so it becomes UINT64_MAX.
    // Without LZMA_CONCATENATED decoding stops at the end of the first stream.
    lzma_ret rc = lzma_stream_decoder(&d->z(), memory_limit ? memory_limit : UINT64_MAX,
                                      all_streams ? LZMA_CONCATENATED : 0);
    return started(std::move(d), rc, "xz");
}

Result<StreamPtr> unlzma(Input in, std::uint64_t memory_limit) {
    auto d = std::make_unique<LzmaDecoder>(std::move(in), "lzma", memory_limit);
    lzma_ret rc = lzma_alone_decoder(&d->z(), memory_limit ? memory_limit : UINT64_MAX);
    return started(std::move(d), rc, "lzma");
}

}  // namespace codecs

namespace codecs {

// An allocator for liblzma that puts large tables in huge pages and keeps them when an encoder
// frees them, so that the next encoder sharing this object can take them over. Mappings in use are
// in live_, spare ones in kept_. No lock guards the lists, so encoders sharing one object must not
// allocate or free at the same time.
class EncoderMemory {
  public:
    EncoderMemory() = default;
    ~EncoderMemory() {
        // Only mappings are listed. Smaller blocks come from malloc and are freed only through
        // release(), so encoders must end before this object does.
        for (const Mapping& m : live_) ::munmap(m.at, m.length);
        give_back_kept();
    }
    // allocator_ holds `this`, so a copy would send its calls to the old object.
    EncoderMemory(const EncoderMemory&) = delete;
    EncoderMemory& operator=(const EncoderMemory&) = delete;

    lzma_allocator* allocator() { return &allocator_; }

    // The tables an encoder did not take when it was made are not kept for a later one.
    void give_back_kept() {
        for (const Mapping& m : kept_) ::munmap(m.at, m.length);
        kept_.clear();
    }

  private:
    struct Mapping {
        void* at;
        // The rounded length, which is both what munmap needs and what a later request is matched
        // against.
        std::size_t length;
    };
    static constexpr std::size_t HUGE_PAGE = 2u << 20;

    // Called from liblzma's C code: failures answer null, nothing is thrown.
    void* allocate(std::size_t count, std::size_t each) noexcept {
        std::size_t size = 0;
        if (__builtin_mul_overflow(count, each, &size)) return nullptr;
        if (size < HUGE_PAGE) return std::malloc(size);
        try {
            // All growth of the lists happens here, where failure can still be answered with null.
            // release() moves an entry from live_ to kept_, so kept_ needs room for every live
            // mapping, this one included.
            live_.reserve(live_.size() + 1);
            kept_.reserve(kept_.size() + live_.size() + 1);  // so that release() cannot fail
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        // Rounds up to whole huge pages: 5 MiB becomes 6 MiB, and 2 MiB stays as it is.
        const std::size_t length = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        auto same = std::find_if(kept_.begin(), kept_.end(),
                                 [&](const Mapping& m) { return m.length == length; });
        if (same != kept_.end()) {
            // A reused mapping still has its old contents. As with malloc, callers may not count
            // on zeros.
            live_.push_back(*same);
            kept_.erase(same);
            return live_.back().at;
        }
        // Mapped a huge page longer, then cut to an aligned start: only whole aligned huge
        // pages can back it.
        void* raw = ::mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return nullptr;
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        // If raw lies 1 MiB past a boundary, `at` is 1 MiB further on; that first 1 MiB is
        // unmapped and the tail is 2 - 1 = 1 MiB. If raw is aligned already, nothing is cut in
        // front and the tail is a full huge page.
        const std::uintptr_t at = (start + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
        if (at > start) ::munmap(raw, at - start);
        if (const std::size_t tail = HUGE_PAGE - (at - start))
            ::munmap(reinterpret_cast<void*>(at + length), tail);
        void* p = reinterpret_cast<void*>(at);
        // A hint (Linux only; macOS has none): without it the pages are small.
#ifdef MADV_HUGEPAGE
        ::madvise(p, length, MADV_HUGEPAGE);
#endif
        live_.push_back({p, length});
        return p;
    }

    void release(void* p) noexcept {
        auto m =
            std::find_if(live_.begin(), live_.end(), [&](const Mapping& l) { return l.at == p; });
        // A pointer that is not in live_ was too small for a mapping and came from malloc.
        if (m == live_.end()) return std::free(p);
        // Copied before the erase, which would invalidate m. The mapping stays in place for the
        // next allocate() of the same length.
        kept_.push_back(*m);
        live_.erase(m);
    }

    std::vector<Mapping> live_, kept_;
    // Lambdas without captures convert to the C function pointers liblzma wants; it passes the
    // third field back as `self`.
    lzma_allocator allocator_{[](void* self, std::size_t count, std::size_t size) {
                                  return static_cast<EncoderMemory*>(self)->allocate(count, size);
                              },
                              [](void* self, void* p) {
                                  if (p) static_cast<EncoderMemory*>(self)->release(p);
                              },
                              this};
};

std::shared_ptr<EncoderMemory> encoder_memory() {
    return std::make_shared<EncoderMemory>();
}

namespace {

// Compresses its input to raw LZMA2 as it is read. As with LzmaDecoder, lzma2_encoder() has to
// initialise z() before the first read.
class Lzma2Encoder final : public Stream {
  public:
    Lzma2Encoder(Input in, std::shared_ptr<EncoderMemory> memory)
        : feed_(std::move(in), 256 * 1024), memory_(std::move(memory)) {
        // Must be set before the encoder is initialised, as its tables are allocated then.
        z_.allocator = memory_->allocator();
    }
    // Runs before the members are destroyed, so memory_ is still there to take the tables back.
    ~Lzma2Encoder() override { lzma_end(&z_); }
    Lzma2Encoder(const Lzma2Encoder&) = delete;
    Lzma2Encoder& operator=(const Lzma2Encoder&) = delete;

    lzma_stream& z() { return z_; }

    // Fills the whole output before answering, so that a writer behind it makes one call per
    // full buffer.
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty() || done_) return 0;
        z_.next_out = out.data();
        z_.avail_out = out.size();
        return detail::pump(feed_, [&]() -> std::optional<Result<std::size_t>> {
            lzma_ret rc = detail::step(
                feed_, z_, [&] { return lzma_code(&z_, feed_.ended() ? LZMA_FINISH : LZMA_RUN); });
            const std::size_t produced = out.size() - z_.avail_out;
            if (rc == LZMA_STREAM_END) {
                done_ = true;
                return produced;
            }
            if (rc != LZMA_OK) return fail(lzma_error(rc, "LZMA2 encoder"));
            // LZMA_OK with room left means that more input is needed, so another round follows
            // even if something was produced.
            if (z_.avail_out == 0) return produced;
            return std::nullopt;
        });
    }

  private:
    detail::Feed feed_;
    std::shared_ptr<EncoderMemory> memory_;  // outlives z_, whose tables it holds
    lzma_stream z_ = LZMA_STREAM_INIT;
    bool done_ = false;
};

}  // namespace

// The smallest property whose dictionary covers `size`: 5,000,000 is above the 4 MiB of 20, so the
// answer is 21 (6 MiB). Above 3 GiB it is 40.
std::uint8_t lzma2_property(std::uint64_t size) {
    for (std::uint8_t p = 0; p < 40; ++p)
        if (*lzma2_dictionary(p) >= size) return p;
    return 40;
}

Result<StreamPtr> lzma2_encoder(Input plain, const Lzma2Settings& settings,
                                std::shared_ptr<EncoderMemory> memory) {
    lzma_options_lzma opt{};
    // The preset fills in every field, so those not overridden below are valid too. A nonzero
    // answer means failure.
    if (lzma_lzma_preset(&opt, 6) != 0)
        return fail(Error::make(ErrorKind::Internal, "liblzma has no preset 6"));
    opt.dict_size = std::max<std::uint32_t>(settings.dictionary, LZMA_DICT_SIZE_MIN);
    // Not checked here: values that liblzma rejects come back from lzma_raw_encoder as an error.
    opt.lc = settings.lc;
    opt.lp = settings.lp;
    opt.pb = settings.pb;
    opt.nice_len = settings.nice_length;
    opt.mode = LZMA_MODE_NORMAL;
    opt.mf = LZMA_MF_BT4;
    opt.depth = settings.depth;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (!memory) memory = encoder_memory();
    // `memory` is copied, not moved, because it is used again below.
    auto e = std::make_unique<Lzma2Encoder>(std::move(plain), memory);
    const lzma_ret rc = lzma_raw_encoder(&e->z(), filters);
    // Has to follow the initialiser, which is when the encoder takes the kept tables that fit it.
    memory->give_back_kept();
    if (rc != LZMA_OK) return fail(lzma_error(rc, "LZMA2 encoder"));
    return e;
}

}  // namespace codecs
