// Id formats: the dtypes, their little-endian values, the .npy header and
// the text ids.
#include "model/id_formats.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "common/file_error.hpp"
#include "common/fixed_texts.hpp"
#include "common/posix_file.hpp"
#include "common/quoted.hpp"

namespace quorvel {

namespace {

// Converts token ids between in-memory int32 arrays and three forms: raw little-endian values of a
// chosen dtype, .npy arrays, and text lines of decimal ids. A format is chosen by name or by the
// path's extension, and a dtype by name. append_ids and read_ids dispatch to width-specific
// templates that swap bytes only on big-endian hosts. Writing an .npy file is npy_header followed
// by append_ids output. Reading one goes through read_npy_header, which reads and bounds the
// header and hands it to parse_npy_header, which accepts only one-dimensional arrays of the three
// little-endian dtypes.
constexpr std::string_view kNpyMagic("\x93NUMPY", 6);

// The descr strings that parse_npy_header accepts, here without their quotes; the empty result is
// reached only for a value outside the enumeration.
std::string_view npy_descr(IdType type) {
    switch (type) {
        case IdType::kUint16: return "<u2";
        case IdType::kUint32: return "<u4";
        case IdType::kInt32: return "<i4";
    }
    return "";
}

template <typename Value>
void append_as(const int32_t* ids, std::size_t count, std::string& out) {
    if constexpr (sizeof(Value) == sizeof(int32_t) && std::endian::native == std::endian::little) {
        // int32 and uint32 hold an id's own bytes (-1 as 0xffffffff): copied
        // as they are, without clearing the room first.
        out.append(reinterpret_cast<const char*>(ids), count * sizeof(Value));
        return;
    }
    // The general path grows the string first and writes each value in place. A uint16 keeps only
    // an id's low 16 bits, so 70000 is stored as 4464 and -1 as 65535.
    const std::size_t start = out.size();
    out.resize(start + count * sizeof(Value));
    char* at = out.data() + start;
    for (std::size_t i = 0; i < count; ++i, at += sizeof(Value)) {
        Value value = static_cast<Value>(ids[i]);
        if constexpr (std::endian::native == std::endian::big) {
            // Values are stored little-endian, so only a big-endian host swaps them, with the
            // GCC/Clang builtins.
            value = sizeof(Value) == 2 ? static_cast<Value>(__builtin_bswap16(static_cast<uint16_t>(value)))
                                       : static_cast<Value>(__builtin_bswap32(static_cast<uint32_t>(value)));
        }
        std::memcpy(at, &value, sizeof(Value));
    }
}

template <typename Value>
void read_as(const char* bytes, std::size_t count, int32_t* ids) {
    // memcpy reads each value from bytes that may be unaligned. A uint32 above INT32_MAX turns
    // negative under the int32 conversion, so 0xffffffff reads back as -1.
    for (std::size_t i = 0; i < count; ++i, bytes += sizeof(Value)) {
        Value value;
        std::memcpy(&value, bytes, sizeof(Value));
        if constexpr (std::endian::native == std::endian::big) {
            value = sizeof(Value) == 2 ? static_cast<Value>(__builtin_bswap16(static_cast<uint16_t>(value)))
                                       : static_cast<Value>(__builtin_bswap32(static_cast<uint32_t>(value)));
        }
        ids[i] = static_cast<int32_t>(value);
    }
}

// The value that follows `'key':` in a header dictionary, up to the next
// comma outside parentheses or the closing brace, trimmed.
bool dictionary_value(std::string_view header, std::string_view key, std::string_view& value) {
    std::string quoted(1, '\'');
    quoted.append(key).push_back('\'');
    std::size_t at = header.find(quoted);
    if (at == std::string_view::npos) return false;
    at = header.find(':', at + quoted.size());
    if (at == std::string_view::npos) return false;
    std::size_t end = at + 1;
    // depth counts open parentheses so that the comma inside a shape does not end the value. In
    // "'shape': (5,), }" the scan passes "(5,)" and stops at the comma after it, giving "(5,)"
    // once trimmed.
    int depth = 0;
    for (; end < header.size(); ++end) {
        const char c = header[end];
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (depth == 0 && (c == ',' || c == '}')) break;
        // A ')' with no '(' before it makes the value unreadable rather than ending it.
        if (depth < 0) return false;
    }
    value = header.substr(at + 1, end - at - 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return true;
}

// A value of the header for a message: as written when short and printable (it
// is a Python literal already), else quoted and cut, as any bytes of a file.
std::string header_value(std::string_view value) {
    // Up to 40 printable ASCII bytes are shown as written; anything longer, or with other bytes,
    // is quoted and cut.
    const bool plain = value.size() <= 40 && std::all_of(value.begin(), value.end(), [](unsigned char c) {
                           return c >= 0x20 && c < 0x7f;
                       });
    return plain ? std::string(value) : quoted_cut(value);
}

}  // namespace

IdFormat id_format_named(std::string_view name) {
    // Any other name, the empty one included, gives the text format.
    return name == "npy" ? IdFormat::kNpy : name == "bin" ? IdFormat::kBin : IdFormat::kIds;
}

IdFormat id_format_of_name(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    // A dot counts only when no '/' follows it, so a dotted directory name is not taken for an
    // extension. The extension is lowercased, so "IDS.NPY" is kNpy.
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return IdFormat::kIds;
    std::string extension(path.substr(dot + 1));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == "npy" || extension == "bin" ? id_format_named(extension) : IdFormat::kIds;
}

bool begins_as_npy(std::string_view bytes) { return bytes.substr(0, kNpyMagic.size()) == kNpyMagic; }

bool starts_as_npy(const std::string& path) {
    // Only as many bytes as the magic has are read, and only from a regular file.
    return begins_as_npy(first_bytes_of_regular_file(path, kNpyMagic.size()));
}

IdType id_type_named(std::string_view name) {
    // Any other name falls back to int32.
    return name == "uint16" ? IdType::kUint16 : name == "uint32" ? IdType::kUint32 : IdType::kInt32;
}

std::string_view id_type_name(IdType type) {
    switch (type) {
        case IdType::kUint16: return "uint16";
        case IdType::kUint32: return "uint32";
        case IdType::kInt32: return "int32";
    }
    return "";
}

std::size_t id_type_width(IdType type) { return type == IdType::kUint16 ? 2 : 4; }

// The largest id each dtype can hold; int32 gives INT32_MAX because its upper half would read back
// as negative.
uint64_t id_type_max(IdType type) {
    switch (type) {
        case IdType::kUint16: return UINT16_MAX;
        case IdType::kUint32: return UINT32_MAX;
        case IdType::kInt32: return INT32_MAX;
    }
    return 0;
}

bool id_type_signed(IdType type) { return type == IdType::kInt32; }

void append_ids(const int32_t* ids, std::size_t count, IdType type, std::string& out) {
    switch (type) {
        case IdType::kUint16: return append_as<uint16_t>(ids, count, out);
        case IdType::kUint32: return append_as<uint32_t>(ids, count, out);
        case IdType::kInt32: return append_as<int32_t>(ids, count, out);
    }
}

void read_ids(const char* bytes, std::size_t count, IdType type, int32_t* ids) {
    switch (type) {
        case IdType::kUint16: return read_as<uint16_t>(bytes, count, ids);
        case IdType::kUint32: return read_as<uint32_t>(bytes, count, ids);
        case IdType::kInt32: return read_as<int32_t>(bytes, count, ids);
    }
}

// A version 1.0 header of exactly kNpyHeaderSize bytes: the magic, version bytes 1 and 0, a
// two-byte little-endian length, then the dictionary with the count in decimal.
std::string npy_header(IdType type, uint64_t count) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
    std::string dictionary = "{'descr': '" + std::string(npy_descr(type)) +
                             "', 'fortran_order': False, 'shape': (" + std::string(digits, end) + ",), }";
    // Whatever remains after the magic, the two version bytes and the two length bytes is the
    // dictionary's room.
    const std::size_t header_length = kNpyHeaderSize - kNpyMagic.size() - 4;  // version 1.0, uint16 length
    dictionary.resize(header_length - 1, ' ');  // spaces, then one line feed, as the format asks
    dictionary += '\n';
    std::string header(kNpyMagic);
    header += '\x01';
    header += '\x00';
    header += static_cast<char>(header_length & 0xff);
    header += static_cast<char>(header_length >> 8);
    return header + dictionary;
}

NpyArray read_npy_header(int fd, const std::string& name, uint64_t size, uint64_t& bytes_read,
                         const CancelCheck& cancel) {
    // refuse throws with the file's name in front. read adds what it got to bytes_read and returns
    // false on a short read; only a failed read throws FileError.
    const auto refuse = [&](const std::string& why) { throw std::runtime_error(name + ": " + why); };
    const auto read = [&](char* into, std::size_t length) {
        const ssize_t got = read_fully(fd, into, length, cancel);
        if (got < 0) throw FileError(kCannotReadFile, name, "read", errno);
        bytes_read += static_cast<uint64_t>(got);
        return static_cast<std::size_t>(got) == length;
    };
    // The magic, the version (major, minor) and the header's length: two
    // bytes in version 1.0, four in 2.0 and 3.0 (little-endian).
    bytes_read = 0;
    // Room for the magic, the version and the longest (four-byte) length field, zeroed so that
    // unread bytes are defined.
    char start[kNpyMagic.size() + 2 + 4] = {};
    const bool whole = read(start, kNpyMagic.size() + 2);
    const auto major = static_cast<unsigned char>(start[kNpyMagic.size()]);
    if (!whole || std::string_view(start, kNpyMagic.size()) != kNpyMagic || major < 1 || major > 3) {
        refuse("not an .npy file of a version this reads (1.0, 2.0 or 3.0)");
    }
    const std::size_t length_size = major == 1 ? 2 : 4;
    if (!read(start + kNpyMagic.size() + 2, length_size)) refuse("its .npy header is cut short");
    uint64_t header_length = 0;
    // The length is little-endian, so it is built from its last byte to its first: bytes 0x76 0x00
    // give 118.
    for (std::size_t i = length_size; i-- > 0;) {
        header_length = header_length << 8 | static_cast<unsigned char>(start[kNpyMagic.size() + 2 + i]);
    }
    // When the file's size is known (nonzero), the header must fit in the bytes left after the
    // prefix; min keeps that subtraction from wrapping.
    if (size != 0 && header_length > size - std::min(size, bytes_read)) refuse("its .npy header is cut short");
    // The length is capped before the header's buffer is allocated.
    if (header_length > kMaxNpyHeaderLength) {
        refuse("its .npy header is " + std::to_string(header_length) + " bytes long, more than the " +
               std::to_string(kMaxNpyHeaderLength) + " this reads");
    }
    std::string header(static_cast<std::size_t>(header_length), '\0');
    if (!read(header.data(), header.size())) refuse("its .npy header is cut short");
    NpyArray array{};
    std::string why;
    if (!parse_npy_header(header, array, why)) refuse(why);
    return array;
}

bool parse_npy_header(std::string_view header, NpyArray& array, std::string& why) {
    std::string_view descr, order, shape;
    if (!dictionary_value(header, "descr", descr) || !dictionary_value(header, "fortran_order", order) ||
        !dictionary_value(header, "shape", shape)) {
        why = "its header lacks descr, fortran_order or shape";
        return false;
    }
    // descr is compared with its quotes, as it stands in the dictionary; only the '<'
    // (little-endian) forms pass.
    if (descr == "'<u2'") {
        array.type = IdType::kUint16;
    } else if (descr == "'<u4'") {
        array.type = IdType::kUint32;
    } else if (descr == "'<i4'") {
        array.type = IdType::kInt32;
    } else {
        why = "its values are " + header_value(descr) + ", not uint16, uint32 or int32 (little-endian)";
        return false;
    }
    // One dimension: "(N,)"; a flat array's order is the same either way.
    if (shape.size() < 3 || shape.front() != '(' || shape.back() != ')') {
        why = "its shape is not one dimension";
        return false;
    }
    std::string_view inner = shape.substr(1, shape.size() - 2);
    while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
    if (inner.empty() || inner.back() != ',') {
        why = "its shape " + header_value(shape) + " is not one dimension";
        return false;
    }
    inner.remove_suffix(1);
    while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
    // The whole remainder must parse as one number, so "(5x,)" is refused.
    const auto [end, error] = std::from_chars(inner.data(), inner.data() + inner.size(), array.count);
    if (inner.empty() || error != std::errc() || end != inner.data() + inner.size()) {
        why = "its shape " + header_value(shape) + " is not one dimension";
        return false;
    }
    (void)order;
    return true;
}

void append_id_line(std::span<const int32_t> ids, std::string& out) {
    const std::size_t start = out.size();
    // The worst case is 11 characters and a separator per id, plus the line feed; the string is
    // cut back to what was written. For ids {3, -1}, 25 bytes are made and "3 -1\n" keeps 5.
    out.resize(start + ids.size() * 12 + 1);  // "-2147483648" and a space at most
    char* at = out.data() + start;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) *at++ = ' ';
        // An int32 takes at most 11 characters, so at + 11 always has room.
        at = std::to_chars(at, at + 11, ids[i]).ptr;
    }
    *at++ = '\n';
    out.resize(static_cast<std::size_t>(at - out.data()));
}

// Fields are split on spaces, tabs and carriage returns. An empty result means every field parsed;
// otherwise it is the first field that is not a whole int32, and ids holds the fields before it.
// For "5 x7", ids is {5} and "x7" is returned; an out-of-range "3000000000" is returned as well.
std::string_view parse_id_line(std::string_view line, std::vector<int32_t>& ids) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    ids.clear();
    for (std::size_t at = 0;;) {
        while (at < line.size() && blank(line[at])) ++at;
        if (at == line.size()) return {};
        std::size_t end = at;
        while (end < line.size() && !blank(line[end])) ++end;
        int32_t id = 0;
        const auto [stop, error] = std::from_chars(line.data() + at, line.data() + end, id);
        if (error != std::errc() || stop != line.data() + end) return line.substr(at, end - at);
        ids.push_back(id);
        at = end;
    }
}

}  // namespace quorvel
