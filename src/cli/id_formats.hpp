// How encode writes ids and decode reads them.
//
//   ids  text: one line per input line, its ids in decimal, one space apart
//   npy  one flat array in NumPy's .npy format (version 1.0, C order)
//   bin  the same array as raw little-endian values, nothing else
//
// The array's element type is one of uint16, uint32 and int32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::cli {

enum class IdFormat { kIds, kNpy, kBin };
enum class IdType { kUint16, kUint32, kInt32 };

IdFormat id_format_named(std::string_view name);  // "ids", "npy" or "bin"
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
// From the first kNpyStartSize bytes of a file (magic and version), the size
// of the header-length field that follows them (2 or 4 bytes); false when
// they are no .npy start, or of a version this does not read.
inline constexpr std::size_t kNpyStartSize = 8;
bool npy_header_length_size(std::string_view start, std::size_t& length_size);
// Parses the header text (the dictionary); false with `why` filled when it is
// not a flat array of one of the three types.
bool parse_npy_header(std::string_view header, NpyArray& array, std::string& why);

}  // namespace quorvel::cli
