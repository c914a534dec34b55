#pragma once
// The two raw-deflate decoders behind inflate() and gunzip(), and what they share.
#include <string_view>

#include "codecs/methods.hpp"

namespace codecs::detail {

// Damaged deflate or gzip data, framed alike whichever decoder found it: a failed gzip check
// (header, data or length) is a Checksum error, anything else a Data error.
Error damaged(bool gzip, std::string_view what);

Result<StreamPtr> zlib_inflater(Input in, bool gzip, bool all_members);
// Only in builds with ISA-L.
Result<StreamPtr> isal_inflater(Input in, bool gzip, bool all_members);

}  // namespace codecs::detail
