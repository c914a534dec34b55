/*
 * Lists, tests and extracts ISO images by walking the directory tree once and handing the result
 * to the shared disc code. That code asks for rows and contents by index, through callbacks that
 * refer back to the walked items. A member's bytes are read only when its decoder is called,
 * extent by extent from the image.
 */
#include "quorvel/iso_fmt.hpp"

#include "disc/iso.hpp"
#include "disc/udf.hpp"
#include "disc_common.hpp"

namespace quorvel::iso_fmt {

namespace fs = std::filesystem;

namespace {

struct Walked {
    disc::iso::Image image;
    std::vector<disc::iso::Item> items;
};

Result<Walked> walk(io::Source& file, Progress* progress, std::string_view stage) {
    auto image = disc::iso::open(file);
    if (!image) return fail(disc_common::convert(image.error()));
    disc::iso::WalkOptions options;
    options.on_directory = disc_common::on_directory(progress, stage);
    auto items = disc::iso::walk(file, *image, options);
    if (!items) return fail(disc_common::convert(items.error()));
    return Walked{*image, std::move(*items)};
}

// The callback keeps a reference to the items, so they must outlive it; the callers here hold the
// walk result until the shared code returns.
disc_common::Rows rows_of(const std::vector<disc::iso::Item>& items) {
    return [&items](std::size_t i) {
        const disc::iso::Item& it = items[i];
        return disc_common::Row{it.name, it.is_dir, it.link_target.has_value(), it.size,
                                it.modified};
    };
}

// A file's data: its extents in order, read straight from the image.
class Data {
  public:
    Data(io::Source& file, std::uint64_t block_size, const disc::iso::Item& item)
        : file_(file), block_size_(block_size), item_(item) {}

    // Fills at most one extent's worth per call and answers 0 only after the last extent. The
    // buffer must not be empty, since a read of no bytes is reported as truncation.
    Result<std::size_t> operator()(std::span<std::uint8_t> buf) {
        const auto& extents = item_.extents;
        // A loop rather than a single step, so that extents of length zero are passed over too;
        // reading one would yield 0 bytes and look like a truncated image.
        while (next_ < extents.size() && offset_ == extents[next_].length) {
            ++next_;
            offset_ = 0;
        }
        if (next_ == extents.size()) return 0;
        const disc::iso::Extent& x = extents[next_];
        std::uint64_t start, end;
        // Block and length come from the image, so the products are checked for overflow before
        // use. With blocks of 2048 bytes, an extent at block 20 of length 3000 covers 40960 to
        // 43960, and the file must reach that end before any of it is read.
        if (__builtin_mul_overflow(x.block, block_size_, &start) ||
            __builtin_add_overflow(start, x.length, &end) || end > file_.size())
            return fail(truncated(item_.name));
        const std::size_t want = std::min<std::uint64_t>(buf.size(), x.length - offset_);
        auto got = file_.read_at(start + offset_, buf.first(want));
        if (!got) return fail(volumes::to_error(got.error()));
        if (*got == 0) return fail(truncated(item_.name));
        // A short read is fine: the next call goes on from this offset in the same extent.
        offset_ += *got;
        return *got;
    }

  private:
    io::Source& file_;
    std::uint64_t block_size_;
    const disc::iso::Item& item_;
    std::size_t next_ = 0;
    std::uint64_t offset_ = 0;
};

// Both the archive and the walk result are held by reference and must outlive every decoder made
// here. A link's content is its target text, not data from the image.
disc_common::Content content_of(OpenArchive& archive, const Walked& w) {
    return [&archive, &w](std::size_t i) -> output::Decoder {
        const disc::iso::Item& it = w.items[i];
        if (it.link_target) return disc_common::text(*it.link_target);
        return Data(archive.file, w.image.block_size, it);
    };
}

}  // namespace

// True selects UDF, false ISO. When an image carries both, UDF wins only if it actually opens.
bool file_system(io::Source& file) {
    const disc::iso::Sides found = disc::iso::sides(file);
    if (found.iso != found.udf) return found.udf;
    if (!found.iso) return true;  // neither: the UDF reader says what it finds
    return disc::udf::open(file).has_value();
}

Error truncated(std::string_view member) {
    return Error::message("The image is truncated: the data for {} runs past the end of the file",
                          "光盘映像不完整: 成员 {} 的数据超出了文件末尾", member);
}

Result<Listing> list(OpenArchive& archive) {
    auto w = walk(archive.file, nullptr, "");
    if (!w) return fail(w.error());
    return disc_common::list(w->items.size(), rows_of(w->items));
}

Result<Counts> test(OpenArchive& archive, Progress& progress) {
    auto w = walk(archive.file, &progress, stage::TESTING);
    if (!w) return fail(w.error());
    return disc_common::test(progress, w->items.size(), rows_of(w->items), content_of(archive, *w));
}

Result<Counts> extract(OpenArchive& archive, const fs::path& dest, const ExtractOptions& options,
                       Progress& progress, Budget& budget) {
    auto w = walk(archive.file, &progress, stage::EXTRACTING);
    if (!w) return fail(w.error());
    return disc_common::extract(archive, dest, options, progress, budget, w->items.size(),
                                rows_of(w->items), content_of(archive, *w));
}

}  // namespace quorvel::iso_fmt
