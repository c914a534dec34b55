#pragma once
// The fixed parts of the cabinet records that the layout reader reads, every field by name, each
// record's size checked against the format's. Strings and reserve areas follow them.
#include <cstddef>
#include <cstdint>

#include "io/endian.hpp"

namespace cab::detail {

using io::LeField;
using io::LeNext;

// CFHEADER, up to the optional fields that the flags announce.
struct Header {
    using Signature = LeField<0, std::uint32_t>;
    using Reserved1 = LeNext<Signature, std::uint32_t>;
    using CabinetSize = LeNext<Reserved1, std::uint32_t>;
    using Reserved2 = LeNext<CabinetSize, std::uint32_t>;
    using FilesOffset = LeNext<Reserved2, std::uint32_t>;
    using Reserved3 = LeNext<FilesOffset, std::uint32_t>;
    using VersionMinor = LeNext<Reserved3, std::uint8_t>;
    using VersionMajor = LeNext<VersionMinor, std::uint8_t>;
    using Folders = LeNext<VersionMajor, std::uint16_t>;
    using Files = LeNext<Folders, std::uint16_t>;
    using Flags = LeNext<Files, std::uint16_t>;
    using SetId = LeNext<Flags, std::uint16_t>;
    using CabinetIndex = LeNext<SetId, std::uint16_t>;
    static constexpr std::size_t SIZE = CabinetIndex::end;
};
static_assert(Header::SIZE == 36);

inline constexpr std::uint32_t SIGNATURE = 0x4643534d;  // "MSCF"

// The sizes of the reserve areas, present when the flags have RESERVE_PRESENT.
struct ReserveSizes {
    using HeaderReserve = LeField<0, std::uint16_t>;
    using FolderReserve = LeNext<HeaderReserve, std::uint8_t>;
    using DataReserve = LeNext<FolderReserve, std::uint8_t>;
    static constexpr std::size_t SIZE = DataReserve::end;
};
static_assert(ReserveSizes::SIZE == 4);

// CFFOLDER, before its reserve area.
struct FolderRecord {
    using DataStart = LeField<0, std::uint32_t>;
    using DataBlocks = LeNext<DataStart, std::uint16_t>;
    using Compression = LeNext<DataBlocks, std::uint16_t>;
    static constexpr std::size_t SIZE = Compression::end;
};
static_assert(FolderRecord::SIZE == 8);

// CFFILE, before its name.
struct FileRecord {
    using Size = LeField<0, std::uint32_t>;
    using FolderOffset = LeNext<Size, std::uint32_t>;
    using FolderIndex = LeNext<FolderOffset, std::uint16_t>;
    using Date = LeNext<FolderIndex, std::uint16_t>;
    using Time = LeNext<Date, std::uint16_t>;
    using Attributes = LeNext<Time, std::uint16_t>;
    static constexpr std::size_t SIZE = Attributes::end;
};
static_assert(FileRecord::SIZE == 16);

}  // namespace cab::detail
