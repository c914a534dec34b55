#pragma once
// The fixed parts of the ZIP records, described once for the reader and the writer: every field
// by name, each record's size checked against the format's.
#include <cstddef>
#include <cstdint>

#include "io/endian.hpp"

namespace zip::detail {

using io::LeField;
using io::LeNext;
using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;

inline constexpr U32 SIG_LOCAL = 0x04034b50;
inline constexpr U32 SIG_CENTRAL = 0x02014b50;
inline constexpr U32 SIG_END = 0x06054b50;
inline constexpr U32 SIG_ZIP64_END = 0x06064b50;
inline constexpr U32 SIG_ZIP64_LOCATOR = 0x07064b50;
inline constexpr U32 SIG_DESCRIPTOR = 0x08074b50;

// The run of fields that the local and the central header share, after `Before`.
template <class Before>
struct MemberFields {
    using VersionNeeded = LeNext<Before, U16>;
    using Flags = LeNext<VersionNeeded, U16>;
    using MethodNumber = LeNext<Flags, U16>;
    using Time = LeNext<MethodNumber, U16>;
    using Date = LeNext<Time, U16>;
    using Crc32 = LeNext<Date, U32>;
    using CompressedSize = LeNext<Crc32, U32>;
    using UncompressedSize = LeNext<CompressedSize, U32>;
    using NameLength = LeNext<UncompressedSize, U16>;
    using ExtraLength = LeNext<NameLength, U16>;
};

// Every record but the extra fields starts with its signature.
using RecordSignature = LeField<0, U32>;

// The local file header; the name and the extra field follow.
struct LocalHeader : MemberFields<RecordSignature> {
    using Signature = RecordSignature;
    static constexpr std::size_t SIZE = ExtraLength::end;
};
static_assert(LocalHeader::SIZE == 30);

// The central directory header; the name, the extra field and the comment follow.
struct CentralHeader : MemberFields<LeNext<RecordSignature, U16>> {
    using Signature = RecordSignature;
    using VersionMadeBy = LeNext<Signature, U16>;
    using CommentLength = LeNext<ExtraLength, U16>;
    using DiskStart = LeNext<CommentLength, U16>;
    using InternalAttributes = LeNext<DiskStart, U16>;
    using ExternalAttributes = LeNext<InternalAttributes, U32>;
    using LocalHeaderOffset = LeNext<ExternalAttributes, U32>;
    static constexpr std::size_t SIZE = LocalHeaderOffset::end;
};
static_assert(CentralHeader::SIZE == 46 && CentralHeader::VersionNeeded::offset == 6);

// The data descriptor after a member's data, its signature optional: 32-bit sizes, or 64-bit
// ones in ZIP64 members.
template <class Size>
struct Descriptor {
    using Crc32 = LeField<0, U32>;
    using CompressedSize = LeNext<Crc32, Size>;
    using UncompressedSize = LeNext<CompressedSize, Size>;
    static constexpr std::size_t SIZE = UncompressedSize::end;
};
static_assert(Descriptor<U32>::SIZE == 12 && Descriptor<U64>::SIZE == 20);
inline constexpr std::size_t DESCRIPTOR_SIGNATURE_SIZE = 4;

// The fields that the end record and the ZIP64 end record share, the latter in wider types.
template <class Before, class DiskNumber, class Count, class Size>
struct DirectoryFields {
    using Disk = LeNext<Before, DiskNumber>;
    using DirectoryDisk = LeNext<Disk, DiskNumber>;
    using EntriesHere = LeNext<DirectoryDisk, Count>;
    using Entries = LeNext<EntriesHere, Count>;
    using DirectorySize = LeNext<Entries, Size>;
    using DirectoryOffset = LeNext<DirectorySize, Size>;
};

// The end of central directory record; the archive comment follows.
struct EndRecord : DirectoryFields<RecordSignature, U16, U16, U32> {
    using Signature = RecordSignature;
    using CommentLength = LeNext<DirectoryOffset, U16>;
    static constexpr std::size_t SIZE = CommentLength::end;
};
static_assert(EndRecord::SIZE == 22);

// The ZIP64 end of central directory record, without extensible data.
struct Zip64EndHead {
    using Signature = RecordSignature;
    using RecordSize = LeNext<Signature, U64>;  // what follows this field
    using VersionMadeBy = LeNext<RecordSize, U16>;
    using VersionNeeded = LeNext<VersionMadeBy, U16>;
};
struct Zip64EndRecord : Zip64EndHead, DirectoryFields<Zip64EndHead::VersionNeeded, U32, U64, U64> {
    static constexpr std::size_t SIZE = DirectoryOffset::end;
};
static_assert(Zip64EndRecord::SIZE == 56);

// The locator of the ZIP64 end record, just before the end record.
struct Zip64Locator {
    using Signature = RecordSignature;
    using RecordDisk = LeNext<Signature, U32>;
    using RecordOffset = LeNext<RecordDisk, U64>;
    using Disks = LeNext<RecordOffset, U32>;
    static constexpr std::size_t SIZE = Disks::end;
};
static_assert(Zip64Locator::SIZE == 20);

// The head of every extra field; its data follow.
struct ExtraHeader {
    using Id = LeField<0, U16>;
    using Length = LeNext<Id, U16>;
    static constexpr std::size_t SIZE = Length::end;
};
static_assert(ExtraHeader::SIZE == 4);

inline constexpr U16 EXTRA_ZIP64 = 0x0001;
inline constexpr U16 EXTRA_AES = 0x9901;

// The ZIP64 field as the writer reserves it in a local header: both sizes, always.
struct LocalZip64 {
    using Id = LeField<0, U16>;
    using Length = LeNext<Id, U16>;
    using UncompressedSize = LeNext<Length, U64>;
    using CompressedSize = LeNext<UncompressedSize, U64>;
    static constexpr std::size_t SIZE = CompressedSize::end;
};
static_assert(LocalZip64::SIZE == 20);

// The data of the WinZip AES extra field.
struct AesData {
    using VendorVersion = LeField<0, U16>;
    using Vendor = LeNext<VendorVersion, U16>;  // AES_VENDOR
    using Strength = LeNext<Vendor, U8>;
    using MethodNumber = LeNext<Strength, U16>;  // the method the data are compressed with
    static constexpr std::size_t SIZE = MethodNumber::end;
};
static_assert(AesData::SIZE == 7);
inline constexpr U16 AES_VENDOR = 'A' | 'E' << 8;  // "AE"

}  // namespace zip::detail
