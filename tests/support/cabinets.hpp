#pragma once
// Cabinets built by the tests themselves, for what no peer writes: equal names, many short
// names, empty names, names of 255 and 256 bytes, reserve areas, chain fields. Stored folders
// only, with no data checksums (a zero checksum is not checked).
#include <cstdint>
#include <string>
#include <vector>

namespace th {

struct CabFile {
    std::string name;
    std::string data;
    std::uint16_t folder = 0;
    std::uint16_t attributes = 0x20;
};

struct CabOptions {
    std::uint16_t folders = 1;
    std::string previous;  // a previous cabinet's name, when not empty
    std::string next;      // a next cabinet's name, when not empty
    std::uint16_t header_reserve = 0;
    std::uint8_t folder_reserve = 0;
    bool reserve = false;  // the reserve sizes are written (with the two above)
};

// The DOS date and time of every crafted file: 15 June 2020, 12:30:10.
inline constexpr std::uint16_t CAB_DATE = (2020 - 1980) << 9 | 6 << 5 | 15;
inline constexpr std::uint16_t CAB_TIME = 12 << 11 | 30 << 5 | 10 / 2;

inline std::string cabinet(const std::vector<CabFile>& files, const CabOptions& o = {}) {
    const auto put = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
    };
    const auto cstr = [](std::string& out, const std::string& s) {
        out += s;
        out.push_back('\0');
    };
    std::uint16_t flags = 0;
    if (!o.previous.empty()) flags |= 1;
    if (!o.next.empty()) flags |= 2;
    if (o.reserve) flags |= 4;

    std::string head_rest;  // what follows the 36-byte header, before the folders
    if (o.reserve) {
        put(head_rest, o.header_reserve, 2);
        put(head_rest, o.folder_reserve, 1);
        put(head_rest, 0, 1);
        head_rest.append(o.header_reserve, '\x55');
    }
    if (!o.previous.empty()) cstr(head_rest, o.previous), cstr(head_rest, "disk");
    if (!o.next.empty()) cstr(head_rest, o.next), cstr(head_rest, "disk");

    // Each folder's data, and each file's offset in it.
    std::vector<std::string> data(o.folders);
    std::vector<std::uint32_t> offsets;
    for (const CabFile& f : files) {
        offsets.push_back(static_cast<std::uint32_t>(data[f.folder].size()));
        data[f.folder] += f.data;
    }
    std::string file_table;
    for (std::size_t i = 0; i < files.size(); ++i) {
        put(file_table, files[i].data.size(), 4);
        put(file_table, offsets[i], 4);
        put(file_table, files[i].folder, 2);
        put(file_table, CAB_DATE, 2);
        put(file_table, CAB_TIME, 2);
        put(file_table, files[i].attributes, 2);
        cstr(file_table, files[i].name);
    }
    const std::size_t folder_size = 8 + o.folder_reserve;
    const std::size_t files_at = 36 + head_rest.size() + o.folders * folder_size;
    std::size_t at = files_at + file_table.size();
    std::string folder_table, blocks;
    for (const std::string& d : data) {
        std::size_t count = (d.size() + 32767) / 32768;
        put(folder_table, at, 4);
        put(folder_table, count, 2);
        put(folder_table, 0, 2);  // stored
        folder_table.append(o.folder_reserve, '\x66');
        for (std::size_t b = 0; b < count; ++b) {
            const std::string piece = d.substr(b * 32768, 32768);
            put(blocks, 0, 4);
            put(blocks, piece.size(), 2);
            put(blocks, piece.size(), 2);
            blocks += piece;
            at += 8 + piece.size();
        }
    }
    std::string out = "MSCF";
    put(out, 0, 4);
    put(out, at, 4);
    put(out, 0, 4);
    put(out, files_at, 4);
    put(out, 0, 4);
    out += '\x03';
    out += '\x01';
    put(out, o.folders, 2);
    put(out, files.size(), 2);
    put(out, flags, 2);
    put(out, 0x1234, 2);
    put(out, 0, 2);
    return out + head_rest + folder_table + file_table + blocks;
}

}  // namespace th
