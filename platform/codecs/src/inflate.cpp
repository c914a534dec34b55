// The choice of raw-deflate decoder: ISA-L's where the build has it, zlib's otherwise.
#include <cstdlib>
#include <string>

#include "inflaters.hpp"

namespace codecs {

namespace {

#if TOLMO_HAVE_ISAL
// The first entry is the default that inflate_engine() falls back to, so the order matters.
constexpr InflateEngine ENGINES[] = {InflateEngine::Isal, InflateEngine::Zlib};
#else
constexpr InflateEngine ENGINES[] = {InflateEngine::Zlib};
#endif

Result<StreamPtr> make(Input in, bool gzip, bool all_members, InflateEngine engine) {
#if TOLMO_HAVE_ISAL
    if (engine == InflateEngine::Isal)
        return detail::isal_inflater(std::move(in), gzip, all_members);
#else
    // Asking for ISA-L by name in a build without it is an error; there is no silent change to
    // zlib.
    if (engine == InflateEngine::Isal)
        return fail(Error::make(ErrorKind::Unsupported, "this build has no ISA-L inflate"));
#endif
    return detail::zlib_inflater(std::move(in), gzip, all_members);
}

}  // namespace

Error detail::damaged(bool gzip, std::string_view what) {
    std::string text(what);
    // zlib's own texts for the failed gzip checks all end in "check".
    if (gzip && text.find("check") != std::string::npos)
        return Error::make(ErrorKind::Checksum, "gzip data: " + text);
    return Error::data((gzip ? "invalid gzip data: " : "invalid deflate data: ") + text);
}

std::span<const InflateEngine> inflate_engines() {
    return ENGINES;
}

InflateEngine inflate_engine() {
    // The environment is read once, at the first call; later changes to the variable have no
    // effect. Any value other than "zlib" gives the build's default.
    static const InflateEngine chosen = [] {
        const char* v = std::getenv("TOLMO_INFLATE");
        return v && std::string_view(v) == "zlib" ? InflateEngine::Zlib : ENGINES[0];
    }();
    return chosen;
}

Result<StreamPtr> inflate(Input in, InflateEngine engine) {
    // Raw deflate has no gzip framing, hence no members to go on to.
    return make(std::move(in), false, false, engine);
}

Result<StreamPtr> gunzip(Input in, bool all_members, InflateEngine engine) {
    // With all_members false, decoding ends after the first gzip member.
    return make(std::move(in), true, all_members, engine);
}

}  // namespace codecs
