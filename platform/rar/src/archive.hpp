#pragma once
// The headers of a RAR archive (the 2.9 layout shared by RAR 1.5 to 4, and RAR5) over its
// volumes: one member header after another, with where its data lies.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypt.hpp"

namespace rar {

// Every length a header declares is held to these before anything is allocated for it.
inline constexpr std::size_t MAX_HEADER = 2 * 1024 * 1024;
inline constexpr std::size_t MAX_NAME = 8192;
// Distinct salts of encrypted RAR 2.9 headers keyed per archive (each costs a key derivation).
inline constexpr std::size_t MAX_SALTS = 8;

enum class Redirect : std::uint8_t { None, UnixLink, WinLink, Junction, HardLink, FileCopy };

struct Crypt {
    int version = 0;        // 0 none, 4 (AES-128, RAR 2.9), 5 (AES-256)
    unsigned kdf_log2 = 0;  // RAR5: log2 of the PBKDF2 iterations
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 16> iv{};
    bool has_salt = false;   // RAR 2.9: eight bytes of salt
    bool has_check = false;  // RAR5: the password check value is stored
    std::array<std::uint8_t, 8> check{};
    bool use_mac = false;  // RAR5: checksums are keyed by the password
};

struct Member {
    int format = 5;    // 4 = the 2.9 layout, 5 = RAR5
    std::string name;  // UTF-8, '/'-separated
    std::uint64_t unpacked = 0;
    bool size_unknown = false;
    std::uint64_t packed = 0;       // this part's data in this volume
    std::uint64_t data_offset = 0;  // where it starts in the volume
    std::uint32_t crc = 0;
    bool has_crc = false;
    std::optional<std::array<std::uint8_t, 32>> blake2;
    std::uint32_t dos_time = 0;
    std::uint64_t filetime = 0;  // 0 = none
    std::uint32_t attributes = 0;
    std::uint32_t host_os = 0;
    unsigned method = 0;           // 0 stored .. 5 best
    unsigned unpack_version = 0;   // RAR5: 50
    std::uint64_t dictionary = 0;  // bytes
    bool is_dir = false;
    bool split_before = false;
    bool split_after = false;
    bool solid = false;
    Redirect redirect = Redirect::None;
    std::string target;  // of a redirection, UTF-8
    Crypt crypt;
    bool encrypted() const { return crypt.version != 0; }
};

// How a reader asks for what it needs: the password (none: not given) and the next volume
// (answered by whether to look again after the caller was told it is missing).
struct Asks {
    std::function<std::optional<std::string>()> password;
    // The path of the volume, and whether it exists; answer false to give up.
    std::function<bool(const std::string& path, bool exists)> volume;
};

// The next volume of a set by its name: x.part1.rar -> x.part2.rar, x.rar -> x.r00 -> x.r01.
std::string next_volume_name(const std::string& path, bool numbered_parts);

class Reader {
  public:
    explicit Reader(Asks asks) : asks_(std::move(asks)) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // Opens the archive at the path: 0 or a library error code.
    int open(const std::string& path);
    // The next member header (continuation parts included): 0, ERAR_END_ARCHIVE or an error.
    int next(Member& member);
    // Reads part of the data of the current member part (offset within the part).
    int read_data(const Member& member, std::uint64_t offset, std::uint8_t* out, std::size_t n);
    // Moves to the next volume and reads the header continuing `member`; 0 or an error.
    int continue_in_next(Member& member);
    bool solid_archive() const { return solid_; }
    const std::string& volume_path() const { return path_; }
    // The key material of encrypted headers, when the archive has them.
    bool headers_encrypted() const { return header_crypt_.version != 0; }

  private:
    int open_volume(const std::string& path);
    int next_volume();
    int read_at(std::uint64_t pos, std::uint8_t* out, std::size_t n);
    int read_block5(std::vector<std::uint8_t>& header, std::uint64_t& data_size);
    int read_block4(std::vector<std::uint8_t>& header, std::uint64_t& data_size);
    int read_encrypted(std::uint64_t pos, std::vector<std::uint8_t>& out, std::size_t& consumed);
    int header_key();
    int parse_main5(const std::vector<std::uint8_t>& h);
    int parse_file5(const std::vector<std::uint8_t>& h, Member& m);
    int parse_file4(const std::vector<std::uint8_t>& h, Member& m);

    Asks asks_;
    int fd_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
    int format_ = 0;
    bool volume_ = false;
    bool numbered_ = false;  // new-style volume names
    bool solid_ = false;
    bool last_split_after_ = false;
    Crypt header_crypt_;
    std::optional<std::array<std::uint8_t, 32>> header_key_;  // AES key of encrypted headers
    std::map<std::array<std::uint8_t, 8>, Key4> keys4_;       // RAR 2.9: by header salt
};

}  // namespace rar
