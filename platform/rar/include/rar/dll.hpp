#pragma once
// The C interface of the RAR library: open an archive, read one header after another, process
// (skip, test or extract) the member each names, close. Only the part that tolmo's bridge calls is
// offered; names and values are the library's published ones, so the bridge reads the same over
// either.
#include <cstdint>

extern "C" {

inline constexpr int ERAR_SUCCESS = 0;
inline constexpr int ERAR_END_ARCHIVE = 10;
inline constexpr int ERAR_NO_MEMORY = 11;
inline constexpr int ERAR_BAD_DATA = 12;
inline constexpr int ERAR_BAD_ARCHIVE = 13;
inline constexpr int ERAR_UNKNOWN_FORMAT = 14;
inline constexpr int ERAR_EOPEN = 15;
inline constexpr int ERAR_ECREATE = 16;
inline constexpr int ERAR_ECLOSE = 17;
inline constexpr int ERAR_EREAD = 18;
inline constexpr int ERAR_EWRITE = 19;
inline constexpr int ERAR_SMALL_BUF = 20;
inline constexpr int ERAR_UNKNOWN = 21;
inline constexpr int ERAR_MISSING_PASSWORD = 22;
inline constexpr int ERAR_EREFERENCE = 23;
inline constexpr int ERAR_BAD_PASSWORD = 24;
inline constexpr int ERAR_LARGE_DICT = 25;

inline constexpr unsigned RAR_OM_LIST = 0;
inline constexpr unsigned RAR_OM_EXTRACT = 1;
inline constexpr unsigned RAR_OM_LIST_INCSPLIT = 2;

inline constexpr int RAR_SKIP = 0;
inline constexpr int RAR_TEST = 1;
inline constexpr int RAR_EXTRACT = 2;

inline constexpr long RAR_VOL_ASK = 0;
inline constexpr long RAR_VOL_NOTIFY = 1;

// Messages of the callback.
inline constexpr unsigned UCM_CHANGEVOLUME = 0;   // P1 narrow volume name, P2 ask or notify
inline constexpr unsigned UCM_PROCESSDATA = 1;    // P1 the data, P2 its size
inline constexpr unsigned UCM_NEEDPASSWORD = 2;   // P1 narrow buffer, P2 its size
inline constexpr unsigned UCM_CHANGEVOLUMEW = 3;  // P1 wide volume name, P2 ask or notify
inline constexpr unsigned UCM_NEEDPASSWORDW = 4;  // P1 wide buffer, P2 its size in units
inline constexpr unsigned UCM_LARGEDICT = 5;      // P1 the dictionary needed, P2 the limit (KiB)

// Header flags.
inline constexpr unsigned RHDF_SPLITBEFORE = 0x01;
inline constexpr unsigned RHDF_SPLITAFTER = 0x02;
inline constexpr unsigned RHDF_ENCRYPTED = 0x04;
inline constexpr unsigned RHDF_SOLID = 0x10;
inline constexpr unsigned RHDF_DIRECTORY = 0x20;

using UNRARCALLBACK = int (*)(unsigned msg, long user_data, long p1, long p2);

struct RAROpenArchiveDataEx {
    char* ArcName = nullptr;
    wchar_t* ArcNameW = nullptr;
    unsigned OpenMode = RAR_OM_LIST;
    unsigned OpenResult = 0;
    char* CmtBuf = nullptr;  // comments are not read: CmtSize stays 0
    unsigned CmtBufSize = 0;
    unsigned CmtSize = 0;
    unsigned CmtState = 0;
    unsigned Flags = 0;
    UNRARCALLBACK Callback = nullptr;
    long UserData = 0;
    unsigned OpFlags = 0;
};

struct RARHeaderDataEx {
    wchar_t ArcNameW[1024];
    wchar_t FileNameW[1024];
    unsigned Flags;
    unsigned PackSize;
    unsigned PackSizeHigh;
    unsigned UnpSize;
    unsigned UnpSizeHigh;
    unsigned HostOS;
    unsigned FileCRC;
    unsigned FileTime;
    unsigned UnpVer;
    unsigned Method;
    unsigned FileAttr;
    unsigned DictSize;  // KiB
    unsigned HashType;  // 0 none, 1 CRC-32, 2 BLAKE2sp
    unsigned char Hash[32];
    unsigned RedirType;  // 0 none, 1 Unix symlink, 2 Windows symlink, 3 junction, 4 hard link,
                         // 5 file copy
    unsigned MtimeLow;
    unsigned MtimeHigh;
};

void* RAROpenArchiveEx(RAROpenArchiveDataEx* data);
int RARCloseArchive(void* handle);
int RARReadHeaderEx(void* handle, RARHeaderDataEx* header);
// DestPath: the folder to extract under by the member's own name; DestName (when given): the
// exact file to write.
int RARProcessFileW(void* handle, int operation, wchar_t* dest_path, wchar_t* dest_name);
}
