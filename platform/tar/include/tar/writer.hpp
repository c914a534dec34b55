#pragma once
// The writing side of the tar component: GNU headers, GNU long names, member data copied from
// a byte source, and the closing blocks, into a sink the caller owns (a file, a compressing
// sink, volumes), written strictly forwards.
//
//     tar::Writer w(sink);
//     tar::Header h = tar::gnu_header();
//     tar::fill_from(h, status);                 // mode, ids, size, time, type
//     auto r = w.append(h, "docs/a.txt", source); // exactly the header's size of data
//     w.finish();                                // two zero blocks
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "io/stream.hpp"
#include "tar/error.hpp"
#include "tar/header.hpp"

namespace tar {

// Fills the header from a file's status: the whole mode (type bits too), the numeric owner and
// group, the size (0 for anything but a regular file), the modification time in whole seconds,
// and the type byte.
void fill_from(Header& header, const struct stat& status);

struct Appended {
    std::uint64_t copied = 0;  // bytes of the source stored (at most the header's size)
    // Set when the source ended before the header's size: the rest was stored as zero bytes.
    std::optional<std::string> warning;
};

class Writer {
  public:
    explicit Writer(io::Sink& out) : out_(out), buf_(io::PIECE) {}

    // A member without data (folders): `path` is set, through a GNU long-name entry written
    // first when it does not fit the name field, and the checksum computed.
    Result<void> append(Header header, std::string_view path);
    // A member followed by exactly the header's size of bytes of `data`, read from its start;
    // a source that ends early is padded with zeros (and reported), one that grew is cut.
    Result<Appended> append(Header header, std::string_view path, io::Source& data);
    // The two zero blocks that end the archive, and everything held, written to the sink; the
    // sink itself is not finished.
    Result<void> finish();

  private:
    Result<void> put_header(Header& header, std::string_view path);
    Result<void> write(std::span<const std::uint8_t> data);
    Result<void> pad(std::uint64_t size);
    Result<void> flush();

    io::Sink& out_;
    // The output goes to the sink a piece at a time, and member data is read straight into it:
    // with many small members, no byte is copied twice on its way and the sink takes whole
    // pieces.
    std::vector<std::uint8_t> buf_;
    std::size_t held_ = 0;
};

}  // namespace tar
