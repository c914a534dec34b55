#pragma once
// The one in-memory byte source of the tests. It owns its bytes, counts its reads, and can be
// unpleasant on purpose: at most `step` bytes a read, and a failure from a given offset on, so
// that every reader above it is driven through short reads and failing reads.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "io/stream.hpp"

namespace th {

class TestSource final : public io::Source {
  public:
    template <class Range>
        requires(!std::is_convertible_v<const Range&, std::string_view>)
    explicit TestSource(const Range& data, std::size_t step = 0)
        : data_(std::begin(data), std::end(data)), step_(step) {}
    // Text without its terminating NUL.
    explicit TestSource(std::string_view text, std::size_t step = 0)
        : data_(text.begin(), text.end()), step_(step) {}

    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        ++reads;
        if (fail_at && offset >= *fail_at) return io::fail_errno(EIO);
        if (offset >= data_.size()) return 0;
        std::size_t n = std::min<std::uint64_t>(buf.size(), data_.size() - offset);
        if (step_) n = std::min(n, step_);
        std::memcpy(buf.data(), data_.data() + offset, n);
        return n;
    }
    std::uint64_t size() const override { return data_.size(); }

    std::size_t reads = 0;
    std::optional<std::uint64_t> fail_at;  // reads from this offset on fail with EIO

  private:
    std::vector<std::uint8_t> data_;
    std::size_t step_;
};

}  // namespace th
