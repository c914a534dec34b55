/*
 * Lists, tests and extracts UDF disc images. Each operation first walks the whole image into a
 * member vector, then hands shared disc code two callbacks over it: one describes a member by
 * index, the other opens its content. Both callbacks refer to the vector and do not copy it, so it
 * has to outlive them; the operations keep it as a local until the shared call returns.
 */
#include "quorvel/udf_fmt.hpp"

#include "disc/udf.hpp"
#include "disc_common.hpp"

namespace quorvel::udf_fmt {

namespace fs = std::filesystem;

namespace {

// Progress may be null, as list passes it; test and extract pass theirs along with their stage.
Result<std::vector<disc::udf::Member>> walk(io::Source& file, Progress* progress,
                                            std::string_view stage) {
    auto image = disc::udf::open(file);
    if (!image) return fail(disc_common::convert(image.error()));
    disc::udf::WalkOptions options;
    options.on_directory = disc_common::on_directory(progress, stage);
    auto members = disc::udf::walk(file, *image, options);
    if (!members) return fail(disc_common::convert(members.error()));
    return std::move(*members);
}

disc_common::Rows rows_of(const std::vector<disc::udf::Member>& members) {
    return [&members](std::size_t i) {
        const disc::udf::Member& m = members[i];
        return disc_common::Row{m.name, m.is_dir, m.link_target.has_value(), m.size, m.modified};
    };
}

// A file's content: its embedded bytes, then its extents (unrecorded ones as zero bytes), then
// zero bytes up to its size.
class Data {
  public:
    // Dereferences the member's item, so it must be present. Name and item are references into the
    // member, which must outlive this reader.
    Data(io::Source& file, const disc::udf::Member& member)
        : file_(file), name_(member.name), item_(*member.item) {}

    // Fills at most one piece per call, from the embedded bytes, one extent or the zero tail, so a
    // short count is normal and the caller calls again. Zero means the end of the content.
    Result<std::size_t> operator()(std::span<std::uint8_t> buf) {
        const std::uint64_t left = item_.size - done_;
        if (left == 0 || buf.empty()) return 0;
        // Clipping to what is left keeps done_ from passing the size, so the subtraction above
        // cannot wrap, and extents longer than the size are cut off.
        buf = buf.first(std::min<std::uint64_t>(buf.size(), left));
        if (item_.embedded && done_ < item_.embedded->size()) {
            const std::size_t n =
                std::min<std::uint64_t>(buf.size(), item_.embedded->size() - done_);
            std::copy_n(item_.embedded->begin() + static_cast<std::ptrdiff_t>(done_), n,
                        buf.begin());
            return advance(n);
        }
        // A loop, not a single step, because extents of length zero are passed over as well.
        while (next_ < item_.extents.size() && offset_ == item_.extents[next_].length) {
            ++next_;
            offset_ = 0;
        }
        if (next_ == item_.extents.size()) {
            std::fill(buf.begin(), buf.end(), 0);  // what the extents leave short of the size
            return advance(buf.size());
        }
        const disc::udf::Extent& x = item_.extents[next_];
        const std::size_t want = std::min<std::uint64_t>(buf.size(), x.length - offset_);
        // Unrecorded extents are never read from the image, so their position is not checked
        // against its end.
        if (x.zeros) {
            std::fill_n(buf.begin(), want, 0);
            offset_ += want;
            return advance(want);
        }
        // The part of this extent that the content uses. With size 5000 and extents of 2048 and
        // 4096 bytes, the second starts at 2048 and its share is 2952, so an image that ends
        // inside the unused rest is still accepted.
        const std::uint64_t share =
            std::min<std::uint64_t>(x.length, item_.size - start_of_extent());
        std::uint64_t end;
        // A damaged image can hold a position so large that the sum wraps to a small number and
        // would pass the size test; the overflow check catches that.
        if (__builtin_add_overflow(x.position, share, &end) || end > file_.size())
            return fail(Error::message(
                "The image is truncated: the data for {} runs past the end of the file",
                "映像不完整: 成员 {} 的数据超出了文件末尾", name_));
        auto got = file_.read_at(x.position + offset_, buf.first(want));
        if (!got) return fail(volumes::to_error(got.error()));
        // Returning this zero would look like the regular end and silently shorten the file, so it
        // becomes an error.
        if (*got == 0)
            return fail(Error::message("The image is truncated: the data for {} ends early",
                                       "映像不完整: 成员 {} 的数据提前结束", name_));
        offset_ += *got;
        return advance(*got);
    }

  private:
    std::size_t advance(std::size_t n) {
        done_ += n;
        return n;
    }
    // The bytes of the content before the current extent.
    std::uint64_t start_of_extent() const { return done_ - offset_; }

    io::Source& file_;
    std::string_view name_;
    const disc::udf::Item& item_;
    std::uint64_t done_ = 0;
    std::size_t next_ = 0;
    std::uint64_t offset_ = 0;
};

// Every call builds a new reader that starts at the first byte, so a member can be opened more
// than once.
disc_common::Content content_of(OpenArchive& archive,
                                const std::vector<disc::udf::Member>& members) {
    return [&archive, &members](std::size_t i) -> output::Decoder {
        const disc::udf::Member& m = members[i];
        // Links come first: their content is the target's text, and the item is not touched.
        if (m.link_target) return disc_common::text(*m.link_target);
        return Data(archive.file, m);
    };
}

}  // namespace

// Needs no content callback, since the rows come from the walk alone.
Result<Listing> list(OpenArchive& archive) {
    auto members = walk(archive.file, nullptr, "");
    if (!members) return fail(members.error());
    return disc_common::list(members->size(), rows_of(*members));
}

Result<Counts> test(OpenArchive& archive, Progress& progress) {
    auto members = walk(archive.file, &progress, stage::TESTING);
    if (!members) return fail(members.error());
    return disc_common::test(progress, members->size(), rows_of(*members),
                             content_of(archive, *members));
}

// Walking comes first, so an image whose directories cannot be read fails before the shared
// extraction starts.
Result<Counts> extract(OpenArchive& archive, const fs::path& dest, const ExtractOptions& options,
                       Progress& progress, Budget& budget) {
    auto members = walk(archive.file, &progress, stage::EXTRACTING);
    if (!members) return fail(members.error());
    return disc_common::extract(archive, dest, options, progress, budget, members->size(),
                                rows_of(*members), content_of(archive, *members));
}

}  // namespace quorvel::udf_fmt
