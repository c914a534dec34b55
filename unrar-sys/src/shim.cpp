/*
 * Runs the RAR library through open, read header, process and close for listing, extracting and
 * testing, and passes its messages on to the caller's function pointers. Each call keeps its
 * callbacks and counters in a local UnrarCallbacks whose address the library hands back with each
 * message. A volume that cannot be found is noted per thread while the call runs, and a failure is
 * then reported as QVL_MISSING_VOLUME in place of the library's own code.
 */
#include "unrar_sys/shim.hpp"

#include <cstring>
#include <cwchar>
#include <string>

#include "rar/dll.hpp"
#include "rar/limits.hpp"

namespace {

constexpr std::uint32_t WANT_CAPACITY = 2048;
constexpr std::size_t NAME_UNITS = 1024;

// Lives on the stack of one call and must outlast the open handle. done and total run across the
// whole archive, not per member.
struct UnrarCallbacks {
    UnrarWantFn want = nullptr;
    UnrarProgressFn progress = nullptr;
    UnrarPasswordFn password = nullptr;
    void* context = nullptr;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    wchar_t current_name[NAME_UNITS] = {};
};

// Stays set after the archive is closed, so the caller can still fetch it, until the next open on
// this thread clears it.
thread_local std::wstring missing_volume;

std::uint64_t joined(unsigned low, unsigned high) {
    // Widened before the shift, which would lose the high half in 32 bits: high 1 and low 5 give
    // 4294967301.
    return std::uint64_t(high) << 32 | low;
}

// Opens the archive; a failed open answers its code (1000 when a volume was missing).
void* open_archive(const wchar_t* archive, unsigned mode, UnrarCallbacks& cbs,
                   std::uint32_t& code) {
    // A name left from an earlier call would turn an unrelated failure into a missing volume.
    missing_volume.clear();
    RAROpenArchiveDataEx data{};
    data.ArcNameW = const_cast<wchar_t*>(archive);
    data.OpenMode = mode;
    data.Callback = &qvl_rar_callback;
    data.UserData = reinterpret_cast<long>(&cbs);
    void* handle = RAROpenArchiveEx(&data);
    code = handle ? 0 : data.OpenResult;
    if (!handle && !missing_volume.empty()) code = QVL_MISSING_VOLUME;
    return handle;
}

// Success stays 0 even if a volume name was noted.
std::uint32_t answer(std::uint32_t code) {
    return code != 0 && !missing_volume.empty() ? QVL_MISSING_VOLUME : code;
}

void set_current(UnrarCallbacks& cbs, const RARHeaderDataEx& h) {
    std::wcsncpy(cbs.current_name, h.FileNameW, NAME_UNITS - 1);
    // wcsncpy writes no terminator when the name fills the space, so longer names are cut at 1023
    // units.
    cbs.current_name[NAME_UNITS - 1] = 0;
}

// A processing answer that ends the walk without a failure.
constexpr int STOP_WALK = -1;

// Reads one header after another and processes each by `each`: the first failure, of reading
// (the end of the archive excepted) or of processing, ends the walk and is answered.
template <class Each>
std::uint32_t walk(void* handle, UnrarCallbacks& cbs, Each each) {
    RARHeaderDataEx h{};
    for (;;) {
        const int rc = RARReadHeaderEx(handle, &h);
        if (rc != 0) return rc == ERAR_END_ARCHIVE ? 0 : static_cast<std::uint32_t>(rc);
        // Set before processing, because the data messages carry no name and the progress callback
        // reports this one.
        set_current(cbs, h);
        const int processed = each(h);
        if (processed == STOP_WALK) return 0;
        if (processed != 0) return static_cast<std::uint32_t>(processed);
    }
}

}  // namespace

extern "C" {

int qvl_rar_callback(unsigned message, long user_data, long p1, long p2) {
    auto* cbs = reinterpret_cast<UnrarCallbacks*>(user_data);
    if (!cbs) return 0;
    switch (message) {
        case UCM_CHANGEVOLUME:
            return p2 == RAR_VOL_ASK ? -1 : 0;
        case UCM_CHANGEVOLUMEW:
            // A notice means that the volume was found, so reading goes on. Otherwise the wanted
            // name is kept and -1 ends the operation instead of waiting for a disk.
            if (p2 == RAR_VOL_NOTIFY) return 0;
            missing_volume = p1 ? std::wstring(reinterpret_cast<const wchar_t*>(p1)) : L"";
            return -1;
        case UCM_PROCESSDATA:
            cbs->done += static_cast<std::uint64_t>(p2);
            if (!cbs->progress) return 0;
            // The two callbacks answer in opposite senses: progress returns nonzero to continue,
            // the password callback returns 0 for success. The library takes -1 as abort.
            return cbs->progress(cbs->current_name, cbs->done, cbs->total, cbs->context) != 0 ? 0
                                                                                              : -1;
        case UCM_NEEDPASSWORDW:
            if (!cbs->password || p2 <= 0) return -1;
            return cbs->password(reinterpret_cast<wchar_t*>(p1), static_cast<std::uint32_t>(p2),
                                 cbs->context) == 0
                       ? 0
                       : -1;
        case UCM_NEEDPASSWORD:
        default:
            return 0;
    }
}

std::uint32_t qvl_unrar_list(const wchar_t* archive, UnrarEntryFn entry, UnrarPasswordFn password,
                             void* context) {
    UnrarCallbacks cbs{nullptr, nullptr, password, context};
    std::uint32_t code = 0;
    // This mode reports each part of a split member, and the loop below joins them. Parts of 100,
    // 100 and 50 packed bytes become one entry of 250 with the CRC of the last part.
    void* handle = open_archive(archive, RAR_OM_LIST_INCSPLIT, cbs, code);
    if (!handle) return code;
    UnrarEntry held{};
    bool have = false;
    // A copy of its own, since the next header overwrites h. The entry points to it only when
    // delivered.
    std::wstring held_name;
    auto deliver = [&] {
        held.name = held_name.c_str();
        // Clears the two split bits, which mean nothing for a joined entry.
        held.flags &= ~0x03u;
        if (entry) entry(&held, context);
        have = false;
    };
    RARHeaderDataEx h{};
    int rc = 0;
    for (;;) {
        rc = RARReadHeaderEx(handle, &h);
        if (rc != 0) break;
        // A later part with nothing held, as when the listing starts in the middle of a set,
        // begins a new entry instead.
        if ((h.Flags & RHDF_SPLITBEFORE) && have && held_name == h.FileNameW) {
            held.packed_size += joined(h.PackSize, h.PackSizeHigh);
            held.crc = h.FileCRC;
            held.flags = h.Flags;
        } else {
            if (have) deliver();
            held_name = h.FileNameW;
            held = UnrarEntry{};
            held.unpacked_size = joined(h.UnpSize, h.UnpSizeHigh);
            held.packed_size = joined(h.PackSize, h.PackSizeHigh);
            held.crc = h.FileCRC;
            held.flags = h.Flags;
            held.method = h.Method;
            held.unpack_version = h.UnpVer;
            held.dos_time = h.FileTime;
            held.mtime_low = h.MtimeLow;
            held.mtime_high = h.MtimeHigh;
        }
        if (h.Flags & RHDF_SPLITAFTER) {
            have = true;
        } else {
            have = true;
            deliver();
        }
        // Moves past the member's data to the next header.
        rc = RARProcessFileW(handle, RAR_SKIP, nullptr, nullptr);
        if (rc != 0) break;
    }
    // A member whose next volume is missing is still delivered with the sizes gathered so far,
    // before the failure is returned.
    if (have) deliver();
    RARCloseArchive(handle);
    return answer(rc == ERAR_END_ARCHIVE ? 0 : static_cast<std::uint32_t>(rc));
}

std::uint32_t qvl_unrar_extract(const wchar_t* archive, const wchar_t* destination,
                                UnrarWantFn want, UnrarProgressFn progress,
                                UnrarPasswordFn password, void* context) {
    UnrarCallbacks cbs{want, progress, password, context};
    std::uint32_t code = 0;
    void* handle = open_archive(archive, RAR_OM_EXTRACT, cbs, code);
    if (!handle) return code;
    static thread_local wchar_t out[WANT_CAPACITY];
    auto* folder = const_cast<wchar_t*>(destination);
    std::uint32_t failure = walk(handle, cbs, [&](const RARHeaderDataEx& h) {
        const std::uint64_t size = joined(h.UnpSize, h.UnpSizeHigh);
        // 0 skips the member, 2 extracts it to the path written in out, 3 ends the walk without an
        // error, and other values extract it under the destination folder. Without a want callback
        // each member is extracted there.
        std::int32_t choice = 1;
        if (want) {
            out[0] = 0;
            choice =
                want(h.FileNameW, (h.Flags & RHDF_DIRECTORY) ? 1 : 0, out, WANT_CAPACITY, context);
        }
        if (choice == 0) return RARProcessFileW(handle, RAR_SKIP, nullptr, nullptr);
        if (choice == 3) return STOP_WALK;
        // Only chosen members count, and they are added before extraction so that progress sees
        // them. The total therefore grows as the walk goes on.
        cbs.total += size;
        if (choice != 2) return RARProcessFileW(handle, RAR_EXTRACT, folder, nullptr);
        // Ends the path even if the callback filled the whole buffer.
        out[WANT_CAPACITY - 1] = 0;
        return RARProcessFileW(handle, RAR_EXTRACT, nullptr, out);
    });
    const int closed = RARCloseArchive(handle);
    // An error on closing is reported only when nothing failed earlier.
    if (failure == 0) failure = static_cast<std::uint32_t>(closed);
    return answer(failure);
}

std::uint32_t qvl_unrar_test_all(const wchar_t* archive, UnrarProgressFn progress,
                                 UnrarPasswordFn password, void* context) {
    UnrarCallbacks cbs{nullptr, progress, password, context};
    std::uint32_t code = 0;
    void* handle = open_archive(archive, RAR_OM_EXTRACT, cbs, code);
    if (!handle) return code;
    const std::uint32_t failure = walk(handle, cbs, [&](const RARHeaderDataEx& h) {
        // With members of 100 and 50 bytes, progress sees a total of 100 during the first and 150
        // during the second.
        cbs.total += joined(h.UnpSize, h.UnpSizeHigh);
        return RARProcessFileW(handle, RAR_TEST, nullptr, nullptr);
    });
    RARCloseArchive(handle);
    return answer(failure);
}

std::int32_t qvl_unrar_missing_volume(wchar_t* buffer, std::int32_t capacity) {
    if (!buffer || capacity < 1 || missing_volume.empty()) return 0;
    // Leaves room for the terminator, which the returned length does not count.
    const std::size_t n = std::min(missing_volume.size(), static_cast<std::size_t>(capacity - 1));
    std::wmemcpy(buffer, missing_volume.data(), n);
    buffer[n] = 0;
    return static_cast<std::int32_t>(n);
}

void qvl_unrar_set_dictionary_limit(std::uint64_t bytes) {
    rar::set_dictionary_limit(bytes);
}
}
