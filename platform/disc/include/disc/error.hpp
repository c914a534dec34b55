#pragma once
// Errors of the disc-image reader: a kind, a code naming the exact fault and the values that go
// into its message. The component has no texts of its own: its caller words each code in the
// user's language.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace disc {

enum class Kind : std::uint8_t {
    Io,            // the byte source failed (`os_code` holds its errno value, or 0)
    Damaged,       // a structure is malformed, cut short or past a limit
    Unsupported,   // a feature this reader refuses
    Unrecognised,  // no file system of the kind asked for
    Cancelled,     // the caller's directory callback asked to stop
};

enum class Code : std::uint16_t {
    Io,  // args: the source's text
    Cancelled,
    Unrecognised,
    // ISO 9660 volume descriptors
    BothEndian,    // offset, little-endian value, big-endian value
    BadBlockSize,  // size
    ShortRoot,     // length byte
    RootAtZero,
    OnlyUdf,
    Sector16Cut,
    NoIsoVolume,
    // ISO 9660 directories
    IsoDirectoryBudget,  // budget
    RecordBounds,        // offset, length
    NameBounds,          // identifier length
    RelocatedNoDot,      // block
    IsoTooManyMembers,   // limit
    IsoTooDeep,          // limit
    DirectoryTooBig,     // size
    DirectoryBadStart,   // extent
    DirectoryPastEnd,    // end needed, file length
    // UDF volume structure
    NoAnchor,
    LogicalBlockSize,  // declared, sector size
    NoPartition,
    NoLogicalVolume,
    NoMappedPartition,
    PartitionNotFound,  // partition number
    ShortDescriptor,    // byte count
    TagChecksum,
    TagLocation,  // tag location, expected block
    MetadataPartition,
    FileSetUnmapped,
    NotFileSet,  // block, identifier
    RootNotDirectory,
    BlockRange,    // block
    BlockPastEnd,  // block
    // UDF files and directories
    DataUnmapped,
    FileUnmapped,
    IcbLength,     // length, block size
    NotFileEntry,  // block, identifier
    EntryTooSmall,
    AttributesPastEntry,
    AllocationType,
    ChainLoop,             // limit
    ExtentsOver,           // declared, total
    ExtentsUnder,          // declared, total
    TooManyExtents,        // limit
    NotAllocationExtent,   // block, identifier
    AllocationExtentPast,  // length
    ObjectTooBig,          // size
    ObjectPastEnd,
    UdfDirectoryBudget,  // budget
    BadIdentifier,       // directory path, offset
    UdfTooManyMembers,   // limit
    UdfTooDeep,          // limit
    LinkTooBig,          // size, limit
};

struct Error {
    Kind kind = Kind::Damaged;
    Code code = Code::Unrecognised;
    std::vector<std::string> args;
    int os_code = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

}  // namespace disc
