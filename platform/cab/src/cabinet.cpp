#include "cab/cabinet.hpp"

#include <mspack.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "cab/layout.hpp"

namespace cab {

namespace {

// The one name the library is given to read, and the one it is given to write.
constexpr const char* CABINET_NAME = "cabinet";
constexpr const char* OUTPUT_NAME = "output";

// Where the library's writes of decoded data go; false refuses them.
struct Output {
    virtual ~Output() = default;
    virtual bool take(const std::uint8_t* data, std::size_t size) = 0;
};

}  // namespace

// The library's view of us: the system functions it calls, and our state behind them.
struct System {
    mspack_system sys;  // first, so that the library's pointer to it is a pointer to this
    State* state;
};

struct State {
    explicit State(io::Source& source) : source(source) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (cabd && cabinet) cabd->close(cabd, cabinet);
        if (cabd) mspack_destroy_cab_decompressor(cabd);
    }

    // The text of a library failure: our source's own failure when a read of it failed.
    io::Error error(int code) const;

    System system{};
    io::Source& source;
    Output* output = nullptr;          // where the file being decoded goes
    std::optional<io::Error> failure;  // the first failure of `source` since the last reset
    mscab_decompressor* cabd = nullptr;
    mscabd_cabinet* cabinet = nullptr;
    std::vector<Folder> folders;
    std::vector<File> files;
    std::vector<mscabd_file*> library_files;  // beside `files`
    std::unordered_map<std::string_view, std::size_t> by_name;
};

namespace {

// What the library holds as an open file: the cabinet at a position of its own, or the output.
struct Handle {
    State& state;
    bool output = false;
    Renamed cursor;
};

State& state_of(mspack_system* self) {
    return *reinterpret_cast<System*>(self)->state;
}

Handle& handle_of(mspack_file* file) {
    return *reinterpret_cast<Handle*>(file);
}

mspack_file* sys_open(mspack_system* self, const char* name, int mode) {
    State& state = state_of(self);
    const bool read = mode == MSPACK_SYS_OPEN_READ && std::strcmp(name, CABINET_NAME) == 0;
    const bool write =
        mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(name, OUTPUT_NAME) == 0 && state.output;
    if (!read && !write) return nullptr;
    auto handle = std::make_unique<Handle>(Handle{state, write, Renamed(state.source)});
    return reinterpret_cast<mspack_file*>(handle.release());
}

void sys_close(mspack_file* file) {
    std::unique_ptr<Handle> owned(&handle_of(file));
}

// The library takes a short read for the end of the cabinet, so reads are filled.
int sys_read(mspack_file* file, void* buffer, int bytes) {
    Handle& h = handle_of(file);
    if (h.output || bytes < 0) return -1;
    std::span<std::uint8_t> buf(static_cast<std::uint8_t*>(buffer),
                                static_cast<std::size_t>(bytes));
    std::size_t done = 0;
    while (done < buf.size()) {
        auto n = h.cursor.read(buf.subspan(done));
        if (!n) {
            if (!h.state.failure) h.state.failure = n.error();
            return -1;
        }
        if (*n == 0) break;
        done += *n;
    }
    return static_cast<int>(done);
}

int sys_write(mspack_file* file, void* buffer, int bytes) {
    Handle& h = handle_of(file);
    if (!h.output || bytes < 0 || !h.state.output) return -1;
    const bool taken = h.state.output->take(static_cast<const std::uint8_t*>(buffer),
                                            static_cast<std::size_t>(bytes));
    return taken ? bytes : -1;
}

int sys_seek(mspack_file* file, off_t offset, int mode) {
    Handle& h = handle_of(file);
    if (h.output) return -1;
    const Whence from = mode == MSPACK_SYS_SEEK_START ? Whence::Start
                        : mode == MSPACK_SYS_SEEK_END ? Whence::End
                                                      : Whence::Current;
    auto moved = h.cursor.seek(from, offset);
    if (!moved) {
        if (!h.state.failure) h.state.failure = moved.error();
        return -1;
    }
    return 0;
}

off_t sys_tell(mspack_file* file) {
    Handle& h = handle_of(file);
    return h.output ? -1 : static_cast<off_t>(h.cursor.position());
}

// The library's warnings are not shown: the engine never prints.
void sys_message(mspack_file*, const char*, ...) {}

void* sys_alloc(mspack_system*, std::size_t bytes) {
    return std::malloc(bytes);
}

void sys_free(void* p) {
    std::free(p);
}

void sys_copy(void* src, void* dest, std::size_t bytes) {
    std::memmove(dest, src, bytes);
}

std::string_view code_text(int code) {
    switch (code) {
        case MSPACK_ERR_ARGS:
            return "the cabinet decoder was called wrongly";
        case MSPACK_ERR_OPEN:
            return "the cabinet decoder could not open its input or output";
        case MSPACK_ERR_READ:
            return "the cabinet ends early";
        case MSPACK_ERR_WRITE:
            return "the decoded data could not be taken";
        case MSPACK_ERR_SEEK:
            return "a position in the cabinet lies outside it";
        case MSPACK_ERR_NOMEMORY:
            return "out of memory while decoding the cabinet";
        case MSPACK_ERR_SIGNATURE:
            return "not a cabinet (bad signature)";
        case MSPACK_ERR_DATAFORMAT:
            return "the cabinet's structure is damaged";
        case MSPACK_ERR_CHECKSUM:
            return "a data block of the cabinet fails its checksum";
        case MSPACK_ERR_DECRUNCH:
            return "the compressed data are damaged";
        default:
            return "the cabinet decoder failed";
    }
}

// A file whose data the library ended, without an error, before its size.
io::Error ended_early() {
    return io::Error::message("the decoded data end before the file's size");
}

}  // namespace

io::Error State::error(int code) const {
    if (failure && (code == MSPACK_ERR_READ || code == MSPACK_ERR_SEEK)) return *failure;
    return io::Error::message(std::string(code_text(code)));
}

namespace {

// Hands each piece the library writes on to the caller, as long as it takes them.
struct Forward final : Output {
    Forward(const Take& take, std::uint64_t length) : to(take), length(length) {}

    bool take(const std::uint8_t* data, std::size_t size) override {
        if (size > length - handed) return false;  // more than the file holds
        handed += size;
        if (to({data, size})) return true;
        refused = true;
        return false;
    }

    const Take& to;
    std::uint64_t length;
    std::uint64_t handed = 0;
    bool refused = false;
};

}  // namespace

Cabinet::Cabinet(std::unique_ptr<State> state) : state_(std::move(state)) {}
Cabinet::Cabinet(Cabinet&&) noexcept = default;
Cabinet& Cabinet::operator=(Cabinet&&) noexcept = default;
Cabinet::~Cabinet() = default;

io::Result<Cabinet> Cabinet::open(io::Source& source) {
    auto state = std::make_unique<State>(source);
    State& s = *state;
    s.system.sys =
        mspack_system{&sys_open,    &sys_close, &sys_read, &sys_write, &sys_seek, &sys_tell,
                      &sys_message, &sys_alloc, &sys_free, &sys_copy,  nullptr};
    s.system.state = &s;
    s.cabd = mspack_create_cab_decompressor(&s.system.sys);
    if (!s.cabd) return io::fail(io::Error::message("the cabinet decoder cannot start"));
    // A larger input buffer than the library's 4 KiB saves calls into our source.
    s.cabd->set_param(s.cabd, MSCABD_PARAM_DECOMPBUF, 64 * 1024);
    s.cabinet = s.cabd->open(s.cabd, CABINET_NAME);
    if (!s.cabinet) return io::fail(s.error(s.cabd->last_error(s.cabd)));

    std::unordered_map<const mscabd_folder*, std::size_t> folder_index;
    for (const mscabd_folder* f = s.cabinet->folders; f; f = f->next) {
        folder_index.emplace(f, s.folders.size());
        s.folders.push_back(Folder{static_cast<std::uint16_t>(f->comp_type)});
    }
    for (mscabd_file* f = s.cabinet->files; f; f = f->next) {
        auto folder = folder_index.find(f->folder);
        if (folder == folder_index.end())
            return io::fail(io::Error::message(std::string(code_text(MSPACK_ERR_DATAFORMAT))));
        File file;
        file.name = f->filename;
        file.size = f->length;
        file.folder = folder->second;
        file.year = static_cast<std::uint16_t>(f->date_y);
        file.month = static_cast<std::uint8_t>(f->date_m);
        file.day = static_cast<std::uint8_t>(f->date_d);
        file.hour = static_cast<std::uint8_t>(f->time_h);
        file.minute = static_cast<std::uint8_t>(f->time_m);
        file.second = static_cast<std::uint8_t>(f->time_s);
        s.files.push_back(std::move(file));
        s.library_files.push_back(f);
    }
    // The names view the library's own copies, which live as long as the cabinet. Files are
    // found by name, so a name met twice would hand out another file's data: the caller gives
    // every file a name of its own, and a repeat means the table was read apart from that
    // (the library reads it where the folders end, whatever offset the header gives).
    for (std::size_t i = 0; i < s.files.size(); ++i)
        if (!s.by_name.emplace(std::string_view(s.library_files[i]->filename), i).second)
            return io::fail(io::Error::message(std::string(code_text(MSPACK_ERR_DATAFORMAT))));
    return Cabinet(std::move(state));
}

const std::vector<Folder>& Cabinet::folders() const {
    return state_->folders;
}

const std::vector<File>& Cabinet::files() const {
    return state_->files;
}

std::optional<std::size_t> Cabinet::find(std::string_view name) const {
    auto it = state_->by_name.find(name);
    if (it == state_->by_name.end()) return std::nullopt;
    return it->second;
}

io::Result<Decoded> Cabinet::decode(std::size_t index, const Take& take) {
    if (index >= state_->files.size())
        return io::fail(io::Error::message(std::string(code_text(MSPACK_ERR_ARGS))));
    mscabd_file* file = state_->library_files[index];
    Forward into(take, file->length);
    State& s = *state_;
    s.failure.reset();
    s.output = &into;
    const int code = s.cabd->extract(s.cabd, file, OUTPUT_NAME);
    s.output = nullptr;
    if (into.refused) return Decoded::Refused;
    if (code != MSPACK_ERR_OK) return io::fail(s.error(code));
    if (into.handed != file->length) return io::fail(ended_early());
    return Decoded::Whole;
}

}  // namespace cab
