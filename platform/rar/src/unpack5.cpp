#include "rar/dll.hpp"
#include "unpack.hpp"

namespace rar {

struct Unpack5::State {};

Unpack5::Unpack5() : s_(std::make_unique<State>()) {}
Unpack5::~Unpack5() = default;

int Unpack5::decode(PackedSource&, const Sink&, std::uint64_t, bool, bool, std::uint64_t) {
    return ERAR_UNKNOWN_FORMAT;
}

}  // namespace rar
