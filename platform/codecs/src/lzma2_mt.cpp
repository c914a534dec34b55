// LZMA2 decoded on worker threads: a stream whose chunks reset the dictionary (and set new
// properties) falls into pieces that decode on their own. Only the chunk headers are read to
// find them; each piece is decoded by liblzma into a buffer of its own on a worker, and the
// buffers are handed out in order on the reading thread.
#include <lzma.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codecs/methods.hpp"

namespace codecs {

namespace {

// A run of chunks that starts with a dictionary reset.
struct Piece {
    std::uint64_t offset = 0;  // within the packed stream
    std::uint64_t packed = 0;
    std::uint64_t unpacked = 0;
};

// Where the chunks reset the dictionary, from their headers alone. Answers the pieces, or none
// when the headers do not parse (the single-threaded decoder then reports the damage).
std::optional<std::vector<Piece>> split(io::Source& source, std::uint64_t base,
                                        std::uint64_t length) {
    std::vector<Piece> pieces;
    std::uint64_t at = 0;
    // The last piece known to decode alone; those after it began with a stored chunk and wait
    // for an LZMA chunk that sets its properties.
    std::size_t firm = 0;
    // Headers are read through a window, so that runs of small chunks cost few reads.
    std::vector<std::uint8_t> window(64 * 1024);
    std::uint64_t window_at = 0, window_len = 0;
    auto header = [&](std::uint64_t pos, std::uint8_t* out, std::size_t n) -> bool {
        if (pos + n > length) return false;
        if (pos < window_at || pos + n > window_at + window_len) {
            window_at = pos;
            const std::uint64_t want = std::min<std::uint64_t>(window.size(), length - pos);
            if (!source.read_exact_at(base + pos, std::span(window).first(want))) return false;
            window_len = want;
        }
        std::memcpy(out, window.data() + (pos - window_at), n);
        return true;
    };
    for (;;) {
        std::uint8_t h[6];
        if (!header(at, h, 1)) return std::nullopt;
        const std::uint8_t control = h[0];
        if (control == 0x00) break;
        std::uint64_t unpacked = 0, packed = 0, head = 0;
        bool reset = false;
        if (control == 0x01 || control == 0x02) {
            if (!header(at, h, 3)) return std::nullopt;
            unpacked = packed = (std::uint64_t{h[1]} << 8 | h[2]) + 1;
            head = 3;
            // A stored chunk that resets the dictionary starts a piece, when the first LZMA
            // chunk after it sets its properties anew.
            reset = control == 0x01;
        } else if (control >= 0x80) {
            if (!header(at, h, 6)) return std::nullopt;
            unpacked = (std::uint64_t{control & 0x1Fu} << 16 | std::uint64_t{h[1]} << 8 | h[2]) + 1;
            packed = (std::uint64_t{h[3]} << 8 | h[4]) + 1;
            head = control >= 0xC0 ? 6 : 5;
            reset = control >= 0xE0;  // dictionary, state and properties reset
            if (control < 0xC0) {
                // It needs the properties of an earlier chunk: the pieces that began with a
                // stored chunk since the last confirmed one go back into it.
                for (std::size_t i = firm + 1; i < pieces.size(); ++i) {
                    pieces[firm].packed += pieces[i].packed;
                    pieces[firm].unpacked += pieces[i].unpacked;
                }
                if (!pieces.empty()) pieces.resize(firm + 1);
            } else if (!pieces.empty()) {
                firm = pieces.size() - 1 + reset;
            }
        } else {
            return std::nullopt;
        }
        if (pieces.empty() && !reset) return std::nullopt;
        if (reset) pieces.push_back({at, 0, 0});
        pieces.back().packed += head + packed;
        pieces.back().unpacked += unpacked;
        at += head + packed;
    }
    return pieces;
}

class Lzma2Mt final : public Stream {
  public:
    Lzma2Mt(io::Source& source, std::uint64_t base, std::vector<Piece> pieces, std::uint32_t dict,
            unsigned workers)
        : source_(source), base_(base), pieces_(std::move(pieces)), dict_(dict), workers_(workers) {
        results_.resize(pieces_.size());
    }

    ~Lzma2Mt() override {
        {
            std::lock_guard g(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Lzma2Mt(const Lzma2Mt&) = delete;
    Lzma2Mt& operator=(const Lzma2Mt&) = delete;

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        while (current_ < pieces_.size()) {
            dispatch();
            Decoded& r = results_[current_];
            std::size_t available = 0;
            std::optional<Error> error;
            {
                // The piece's bytes come out as its worker makes them.
                std::unique_lock g(lock_);
                done_.wait(g, [&] { return r.produced > at_ || r.finished; });
                available = r.produced;
                if (r.finished && r.error) error = r.error;
            }
            if (at_ < available) {
                const std::size_t n = std::min(out.size(), available - at_);
                std::memcpy(out.data(), r.data.get() + at_, n);
                at_ += n;
                return n;
            }
            if (error) return fail(*error);
            r.data.reset();
            at_ = 0;
            ++current_;
        }
        return 0;
    }

  private:
    // A piece's output: its worker makes the buffer before it starts, and `produced` grows
    // under the lock as the worker fills it.
    struct Decoded {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t produced = 0;
        std::optional<Error> error;
        bool finished = false;
    };

    // Queues pieces ahead of the reader, no more than the workers can take, and starts a
    // worker when one more is useful.
    void dispatch() {
        std::lock_guard g(lock_);
        const std::size_t ahead = workers_;  // pieces decoded or decoding, at most
        while (next_ < pieces_.size() && next_ < current_ + ahead) queue_.push_back(next_++);
        if (threads_.size() < workers_ && threads_.size() < queue_.size() + busy_)
            threads_.emplace_back([this] { work(); });
        wake_.notify_all();
    }

    void work() {
        for (;;) {
            std::size_t index;
            {
                std::unique_lock g(lock_);
                wake_.wait(g, [&] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                index = queue_.front();
                queue_.pop_front();
                ++busy_;
            }
            // Made outside the lock and left uninitialised: clearing a piece of many MiB held up
            // the other workers' hand-offs, and every byte is decoded into before it is read.
            results_[index].data =
                std::make_unique_for_overwrite<std::uint8_t[]>(pieces_[index].unpacked);
            std::optional<Error> error = decode(pieces_[index], results_[index]);
            {
                std::lock_guard g(lock_);
                --busy_;
                results_[index].error = std::move(error);
                results_[index].finished = true;
            }
            done_.notify_all();
        }
    }

    // Decodes a piece into its buffer, publishing what is done every step.
    std::optional<Error> decode(const Piece& piece, Decoded& r) {
        std::vector<std::uint8_t> in(piece.packed + 1);
        if (auto read =
                source_.read_exact_at(base_ + piece.offset, std::span(in).first(piece.packed));
            !read)
            return Error::from_io(read.error());
        in.back() = 0x00;  // the end of this piece's LZMA2 data
        lzma_options_lzma opt{};
        opt.dict_size = std::max<std::uint32_t>(dict_, LZMA_DICT_SIZE_MIN);
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_stream z = LZMA_STREAM_INIT;
        if (lzma_raw_decoder(&z, filters) != LZMA_OK)
            return Error::make(ErrorKind::Memory, "cannot start an LZMA2 decoder");
        z.next_in = in.data();
        z.avail_in = in.size();
        std::uint8_t* const out = r.data.get();
        const std::size_t size = piece.unpacked;
        constexpr std::size_t STEP = 1024 * 1024;
        lzma_ret rc = LZMA_OK;
        std::size_t done = 0;
        while (rc == LZMA_OK && done < size) {
            z.next_out = out + done;
            z.avail_out = std::min(STEP, size - done);
            rc = lzma_code(&z, LZMA_RUN);
            done = static_cast<std::size_t>(z.next_out - out);
            {
                std::lock_guard g(lock_);
                r.produced = done;
                if (stop_) break;
            }
            done_.notify_all();
        }
        if (rc == LZMA_OK) {  // the end mark after the last byte
            z.avail_out = 0;
            rc = lzma_code(&z, LZMA_FINISH);
        }
        const bool whole = rc == LZMA_STREAM_END && done == size && z.avail_in == 0;
        lzma_end(&z);
        if (!whole) return Error::data("invalid LZMA2 data");
        return std::nullopt;
    }

    io::Source& source_;
    std::uint64_t base_;
    std::vector<Piece> pieces_;
    std::uint32_t dict_;
    unsigned workers_;
    std::vector<Decoded> results_;
    std::size_t current_ = 0, next_ = 0, at_ = 0, busy_ = 0;
    std::deque<std::size_t> queue_;
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    bool stop_ = false;
};

}  // namespace

Result<StreamPtr> lzma2_parallel(io::Source& source, std::uint64_t offset, std::uint64_t length,
                                 std::uint8_t property, std::uint64_t memory_limit,
                                 unsigned threads) {
    const auto named = lzma2_dictionary(property);
    if (threads > 1 && named) {
        if (auto pieces = split(source, offset, length); pieces && pieces->size() > 1) {
            // Each worker holds its piece packed and unpacked, and the decoder's dictionary:
            // fewer workers where the limit allows no more, never a refusal one would pass.
            std::uint64_t largest = 0;
            for (const Piece& p : *pieces) largest = std::max(largest, p.packed + p.unpacked);
            const std::uint64_t each = *named + largest;
            std::uint64_t workers = std::min<std::uint64_t>(threads, pieces->size());
            if (memory_limit) workers = std::min<std::uint64_t>(workers, memory_limit / each);
            if (workers > 1)
                return std::make_unique<Lzma2Mt>(source, offset, std::move(*pieces),
                                                 static_cast<std::uint32_t>(*named),
                                                 static_cast<unsigned>(workers));
        }
    }
    return lzma2(source_range(source, offset, length, 256 * 1024), property, memory_limit);
}

}  // namespace codecs
