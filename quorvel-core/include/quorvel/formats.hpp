#pragma once
// The table of formats: one row per Format (its lister, tester and extractor, and why it cannot be
// changed) and one per CreateKind (its writer and the name endings that ask for it). Listing,
// testing, extracting and creating look the row up; nothing else knows which module serves which
// format. How to add one: FORMATS.md beside this folder.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/stream.hpp"
#include "quorvel/budget.hpp"
#include "quorvel/compress.hpp"
#include "quorvel/create.hpp"
#include "quorvel/entry.hpp"
#include "quorvel/error.hpp"
#include "quorvel/format.hpp"
#include "quorvel/motw.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"
#include "quorvel/volumes.hpp"

namespace quorvel {

// An archive opened once for a whole test or extraction: every later step reads this file, so
// none can see another file than recognition saw.
struct OpenArchive {
    std::filesystem::path path;  // as the caller named it
    ArchiveFile file;            // every volume joined
    // A blank archive holds no members; it has no recognised format then.
    std::optional<CreateKind> blank;
    Format format = Format::Zip;
    // Set by the extraction only: the quarantine value its files get.
    std::optional<motw::Origin> origin;
};

namespace formats {

using List = Result<Listing> (*)(OpenArchive& archive, const std::optional<std::string>& password,
                                 std::vector<Skipped>* warnings);
using Test = Result<Counts> (*)(OpenArchive& archive, const std::optional<std::string>& password,
                                Progress& progress);
// `dest` exists; the budget knows the archive's packed size.
using Extract = Result<Counts> (*)(OpenArchive& archive, const std::filesystem::path& dest,
                                   const ExtractOptions& options, Progress& progress,
                                   Budget& budget);
// Writes a new archive at the path (created, or truncated when it exists).
using Write = Result<Counts> (*)(const std::filesystem::path& archive,
                                 const std::vector<CreateInput>& inputs,
                                 const CreateOptions& options, Progress& progress);
// Writes a new archive into a seekable sink that the caller owns, the sink finished at the end
// (volumes cut by a splitting writer, for one).
using WriteInto = Result<Counts> (*)(io::Sink& out, const std::vector<CreateInput>& inputs,
                                     const CreateOptions& options, Progress& progress);
// Writes a tar stream, or a single file, into a compressing sink of the kind, leaving it unfinished
// (the caller ends the stream and the sink below it).
using WriteStream = Result<Counts> (*)(compress::Sink& sink, const std::vector<CreateInput>& inputs,
                                       CreateKind kind, Progress& progress);
// Refuses, before the destination is made, an extraction the format knows it cannot do.
using Check = Status (*)(OpenArchive& archive, const ExtractOptions& options);
// The volume after a volume, for formats whose sets follow a naming rule of their own.
using NextVolume = std::optional<std::filesystem::path> (*)(const std::filesystem::path& volume);

// A message in both languages.
struct Text {
    std::string_view en;
    std::string_view zh;
};

// One readable format. An entry point left out is "not in this build yet".
struct Reader {
    Format format;
    List list = nullptr;
    Test test = nullptr;
    Extract extract = nullptr;
    NextVolume next_volume = nullptr;  // none: the numbered volumes alone
    Check check = nullptr;             // none: every extraction is tried
    // Why an archive of it cannot be changed; empty for the formats that can.
    Text read_only{};
    // Archive names that ask for it, and the refusal to create one (a format only ever read).
    std::array<std::string_view, 3> refused_endings{};
    std::string_view refused{};
};

// One kind the engine writes.
struct Writer {
    CreateKind kind;
    // The name endings that ask for it (lower case; a compound ending comes before any kind
    // whose ending is its tail, so that .tar.gz is not taken for .gz).
    std::array<std::string_view, 3> endings{};
    Write write = nullptr;  // none: not in this build yet
    // How the kind is written into volumes: a seekable sink for the kinds that go back to complete
    // a header, a compressing sink for the streams. None: not in this build yet.
    WriteInto write_into = nullptr;
    WriteStream write_stream = nullptr;
    // A zero-byte file with one of its endings is a blank archive of the kind.
    bool blank = false;
};

const Reader& reader(Format format);
const Writer& writer(CreateKind kind);
std::span<const Writer> writers();

// The one refusal of what this build cannot do yet: "{what} (not in this build yet)".
Error not_built(std::string_view what);
// That refusal for the archives of a format.
Error not_built(Format format);

// The entry point of a format's row, or its "not in this build yet" refusal.
template <class Fn>
Result<Fn> entry(Format format, Fn Reader::*which) {
    Fn fn = reader(format).*which;
    if (!fn) return fail(not_built(format));
    return fn;
}

// The kind a file name asks for by its ending (ASCII letters in any case); none for any other.
std::optional<CreateKind> kind_for(std::string_view name);

// The refusal of a name that asks for a kind that cannot be created (.rar, .iso, ...), in any
// ASCII case; none for any other name.
std::optional<std::string_view> refused_name(std::string_view name);

// Why an archive of the format cannot be changed, in the message language; empty for a format
// that can be.
std::string read_only_reason(Format format);

// Why a part of a split archive cannot be changed, in the message language.
std::string split_reason();

// Opens the archive once: the volume set joined, blank-ness, and the format recognised
// (Error::Unrecognised when none is). A zero-byte file named like an archive that cannot be
// opened is still blank, as its metadata says.
Result<OpenArchive> open(const std::filesystem::path& path);

}  // namespace formats
}  // namespace quorvel
