// The RISC-V branch converter (7z coder 0B): liblzma has it only from version 5.6, so it is
// our own here. It undoes what the encoder did to JAL targets and to AUIPC pairs.
#include <cstring>
#include <vector>

#include "codecs/methods.hpp"
#include "io/endian.hpp"

namespace codecs {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Converts what can be converted in `buf`, whose first byte is at stream position `pos`;
// answers how many leading bytes are final (an instruction may straddle the end).
std::size_t riscv_decode(std::uint8_t* buf, std::size_t size, std::uint32_t pos) {
    if (size < 8) return 0;
    size -= 8;
    std::size_t i;
    for (i = 0; i <= size; i += 2) {
        std::uint32_t inst = buf[i];
        if (inst == 0xEF) {  // JAL
            const std::uint32_t b1 = buf[i + 1];
            if ((b1 & 0x0D) != 0) continue;
            const std::uint32_t b2 = buf[i + 2], b3 = buf[i + 3];
            std::uint32_t addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
            addr -= pos + static_cast<std::uint32_t>(i);
            buf[i + 1] = static_cast<std::uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
            buf[i + 2] = static_cast<std::uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) |
                                                   ((addr << 4) & 0xE0));
            buf[i + 3] = static_cast<std::uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
            i += 4 - 2;
        } else if ((inst & 0x7F) == 0x17) {  // AUIPC
            inst = io::le32(buf + i);
            std::uint32_t inst2;
            if (inst & 0xE80) {  // rd is neither x0 nor x2: a pair the encoder left as it was
                inst2 = io::le32(buf + i + 4);
                if (((inst << 8) ^ (inst2 - 3)) & 0xF8003) {
                    i += 6 - 2;
                    continue;
                }
                const std::uint32_t addr = (inst & 0xFFFFF000) + (inst2 >> 20);
                inst = 0x17 | (2 << 7) | (inst2 << 12);
                inst2 = addr;
            } else {  // a pair the encoder converted
                const std::uint32_t rs1 = inst >> 27;
                if (static_cast<std::uint32_t>((inst - 0x3117) << 18) >= (rs1 & 0x1D)) {
                    i += 4 - 2;
                    continue;
                }
                std::uint32_t addr = be32(buf + i + 4);
                addr -= pos + static_cast<std::uint32_t>(i);
                inst2 = (inst >> 12) | (addr << 20);
                inst = 0x17 | (rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
            }
            put_le32(buf + i, inst);
            put_le32(buf + i + 4, inst2);
            i += 8 - 2;
        }
    }
    return i;
}

class RiscV final : public Stream {
  public:
    RiscV(Input in, std::uint32_t start) : in_(std::move(in)), pos_(start), buf_(64 * 1024) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        while (ready_ == 0) {
            if (ended_) {
                if (len_ == 0) return 0;
                ready_ = len_;  // the tail stays as it is
                break;
            }
            auto n = in_->read(std::span(buf_).subspan(len_));
            if (!n) return fail(std::move(n.error()));
            if (*n == 0) {
                ended_ = true;
                continue;
            }
            len_ += *n;
            ready_ = riscv_decode(buf_.data(), len_, pos_);
        }
        const std::size_t n = std::min(out.size(), ready_);
        std::memcpy(out.data(), buf_.data(), n);
        std::memmove(buf_.data(), buf_.data() + n, len_ - n);
        len_ -= n;
        ready_ -= n;
        pos_ += static_cast<std::uint32_t>(n);
        return n;
    }

  private:
    Input in_;
    std::uint32_t pos_;
    std::vector<std::uint8_t> buf_;
    std::size_t len_ = 0, ready_ = 0;
    bool ended_ = false;
};

}  // namespace

Result<StreamPtr> riscv_decoder(Input in, std::span<const std::uint8_t> properties) {
    std::uint32_t start = 0;
    if (properties.size() == 4) {
        start = io::le32(properties.data());
    } else if (!properties.empty()) {
        return fail(Error::make(ErrorKind::Unsupported, "unsupported RISC-V filter properties"));
    }
    return std::make_unique<RiscV>(std::move(in), start);
}

}  // namespace codecs
