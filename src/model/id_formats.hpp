// Id formats: how ids are written to files and read back.
//
//   ids  text: one line per text, its ids in decimal, one space apart
//   npy  one flat array in NumPy's .npy format (version 1.0, C order)
//   bin  the same array as raw little-endian values, nothing else
//
// The array's element type is one of uint16, uint32 and int32.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_check.hpp"

namespace quorvel {

enum class IdFormat { kIds, kNpy, kBin };
enum class IdType { kUint16, kUint32, kInt32 };

IdFormat id_format_named(std::string_view name);  // "ids", "npy" or "bin"
// The format a file's name tells, in any case: ".npy" npy, ".bin" bin, any
// other name ids.
IdFormat id_format_of_name(std::string_view path);
// Whether `bytes` begin with the .npy magic.
bool begins_as_npy(std::string_view bytes);
// Whether `path` is a regular file that begins as an .npy file does (a FIFO
// or a device is never read here: its bytes would be lost to the reader).
bool starts_as_npy(const std::string& path);
IdType id_type_named(std::string_view name);      // "uint16", "uint32" or "int32"
std::string_view id_type_name(IdType type);
std::size_t id_type_width(IdType type);
// The largest id the type holds, and whether it holds -1.
uint64_t id_type_max(IdType type);
bool id_type_signed(IdType type);

// Appends `count` ids as little-endian values of `type`.
void append_ids(const int32_t* ids, std::size_t count, IdType type, std::string& out);
// Reads `count` little-endian values of `type` as ids: a value beyond the
// int32 range turns negative, an id no vocabulary holds.
void read_ids(const char* bytes, std::size_t count, IdType type, int32_t* ids);

// The .npy header of a flat array of `count` values of `type`, always
// kNpyHeaderSize bytes long, so that it can be written before the count is
// known and rewritten in place at the end.
inline constexpr std::size_t kNpyHeaderSize = 128;
std::string npy_header(IdType type, uint64_t count);

// What a .npy header says: the element type and the number of values.
struct NpyArray {
    IdType type;
    uint64_t count;
};
// The longest header this reads: what version 1.0 can hold. NumPy writes a
// later version only for a header longer than that, which no flat array of
// numbers needs.
inline constexpr std::size_t kMaxNpyHeaderLength = 65535;
// Reads the start of a .npy file from `fd` (the input `name`) up to its first
// value: magic, version, header length and header, whose length is checked
// against what the file holds (`size`, 0 when unknown) and against
// kMaxNpyHeaderLength before any room is made for it. `bytes_read` is then
// where the values begin. A file that is no flat .npy array of one of the
// three types throws std::runtime_error ("NAME: why"); a failed read, FileError.
NpyArray read_npy_header(int fd, const std::string& name, uint64_t size, uint64_t& bytes_read,
                         const CancelCheck& cancel = {});
// Parses the header text (the dictionary); false with `why` filled when it is
// not a flat array of one of the three types.
bool parse_npy_header(std::string_view header, NpyArray& array, std::string& why);

// --- the ids format ---
// Appends `ids` in decimal, one space apart, and a line feed.
void append_id_line(std::span<const int32_t> ids, std::string& out);
// Parses one line of ids, separated by spaces, tabs or carriage returns, into
// `ids`; returns the first word that is no id (a whole number from
// -2147483648 to 2147483647), empty when every word is one.
std::string_view parse_id_line(std::string_view line, std::vector<int32_t>& ids);

}  // namespace quorvel
