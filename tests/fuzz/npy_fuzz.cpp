// Fuzz target: the .npy header reader, which `quorvel decode --format npy`
// runs on files and pipes from anywhere.
//
// Input: the file's bytes.
//
// Checks: an accepted header starts with the magic and a version from 1 to 3,
// its length field is within the bound, and its values begin right after it;
// a file of known size and the same bytes read as a stream of unknown size
// are accepted alike and read alike (the size only refuses earlier a header
// longer than the file);
// nothing large is allocated whatever the length field says (the fuzz run's
// allocation limit catches that); the header the writer makes for what was
// read reads back the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "model/id_formats.hpp"

using quorvel::NpyArray;

namespace {

constexpr std::string_view kMagic("\x93NUMPY", 6);

struct Read {
    std::optional<NpyArray> array;
    uint64_t bytes_read = 0;
};

// Reads the header of the file at `path`, told its size or (0) not.
Read read_header(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    CHECK(fd >= 0);
    Read read;
    try {
        read.array = quorvel::read_npy_header(fd, "ids.npy", size, read.bytes_read);
    } catch (const std::runtime_error& error) {
        CHECK_EQ(std::string(error.what()).substr(0, 9), std::string("ids.npy: "));
    }
    ::close(fd);
    return read;
}

void check_same(const NpyArray& a, const NpyArray& b) {
    CHECK(a.type == b.type);
    CHECK_EQ(a.count, b.count);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string path = fuzz::scratch("ids.npy");
    fuzz::write_file(path, input);

    const Read sized = read_header(path, size);
    const Read stream = read_header(path, 0);
    CHECK_EQ(sized.array.has_value(), stream.array.has_value());
    if (!sized.array || !stream.array) return 0;
    check_same(*sized.array, *stream.array);
    CHECK_EQ(sized.bytes_read, stream.bytes_read);

    CHECK(input.substr(0, kMagic.size()) == kMagic);
    const auto major = static_cast<unsigned char>(input[6]);
    CHECK(major >= 1 && major <= 3);
    const std::size_t length_size = major == 1 ? 2 : 4;
    uint64_t length = 0;
    for (std::size_t i = length_size; i-- > 0;) length = length << 8 | static_cast<unsigned char>(input[8 + i]);
    CHECK(length <= quorvel::kMaxNpyHeaderLength);
    CHECK_EQ(stream.bytes_read, 8 + length_size + length);

    // The header the encoder writes for what was read says the same.
    fuzz::write_file(path, quorvel::npy_header(stream.array->type, stream.array->count));
    const Read again = read_header(path, quorvel::kNpyHeaderSize);
    CHECK(again.array.has_value());
    if (again.array) check_same(*again.array, *stream.array);
    CHECK_EQ(again.bytes_read, uint64_t{quorvel::kNpyHeaderSize});
    return 0;
}
