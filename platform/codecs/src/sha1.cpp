/*
 * Computes SHA-1 digests through OpenSSL's EVP interface, either in pieces with update and finish
 * or in one call with sha1. Finishing starts the context afresh, so one object can hash several
 * messages in turn.
 */
#include "codecs/sha1.hpp"

#include <cstdlib>

#include <openssl/evp.h>

namespace codecs {

struct Sha1::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
    void start() {
        // Only allocation can fail here, and nothing sensible goes on without a digest.
        if (!md || EVP_DigestInit_ex(md, EVP_sha1(), nullptr) != 1) std::abort();
    }
};

Sha1::Sha1() : ctx_(std::make_unique<Context>()) {
    ctx_->start();
}
Sha1::~Sha1() = default;
// A moved-from object has no context left, so update and finish must not be called on it.
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

Sha1Digest Sha1::finish() {
    Sha1Digest out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
    // A finalised EVP context takes no more data until it is initialised again.
    ctx_->start();
    return out;
}

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
    Sha1 h;
    h.update(bytes);
    return h.finish();
}

}  // namespace codecs
