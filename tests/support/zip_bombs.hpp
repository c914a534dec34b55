#pragma once
// Overlapping-member archives, written by python3 for the tests that must see them refused.
#include <string_view>

namespace th {

// python3 -c OVERLAP_SCRIPT KIND COUNT OUT: a 1 MiB payload (stored, or deflated from 1 MiB of
// repeating bytes) behind one local header, which COUNT central-directory entries of names
// m0000, m0001, ... all point at; KIND "nested" instead writes two stored members of 1 MiB whose
// first entry claims the bytes up to the end of the second (data that holds the other member).
inline constexpr std::string_view OVERLAP_SCRIPT = R"(
import struct, sys, zlib
kind, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
plain = bytes(range(256)) * 4096
def local(name, method, data, size, crc):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 33, crc, len(data), size,
                       len(name), 0) + name + data
def central(name, method, csize, size, crc, at):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, method, 0, 33, crc, csize,
                       size, len(name), 0, 0, 0, 0, 0, at) + name
crc = zlib.crc32(plain)
cd = b''
if kind == 'nested':
    body = local(b'm0000', 0, plain, len(plain), crc)
    second = len(body)
    body += local(b'm0001', 0, plain, len(plain), crc)
    span = len(body) - 35
    cd = central(b'm0000', 0, span, span, crc, 0) + central(b'm0001', 0, len(plain), len(plain), crc, second)
    count = 2
else:
    method = 0 if kind == 'stored' else 8
    if method == 8:
        z = zlib.compressobj(9, zlib.DEFLATED, -15)
        data = z.compress(plain) + z.flush()
    else:
        data = plain
    body = local(b'm0000', method, data, len(plain), crc)
    for i in range(count):
        cd += central(b'm%04d' % i, method, len(data), len(plain), crc, 0)
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(cd), len(body), 0)
open(out, 'wb').write(body + cd + end)
)";

}  // namespace th
