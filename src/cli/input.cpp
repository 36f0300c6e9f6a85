// Opening inputs with reasons a user can act on, and cutting them into blocks
// of whole lines.
#include "cli/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/errors.hpp"
#include "cli/interrupt.hpp"
#include "common/posix_file.hpp"

namespace quorvel::cli {

// A regular file open for ranges; closed when its last block is done with it.
struct OpenInput {
    OpenInput(std::string path, int fd, uint64_t size) : path(std::move(path)), fd(fd), size(size) {}
    ~OpenInput() { ::close(fd); }
    const std::string path;
    const int fd;
    const uint64_t size;  // read up to here, whatever the file does meanwhile
};

namespace {

// How far a range's last line is read past its end at a time, at first.
constexpr std::size_t kLineTail = 4096;

bool is_standard_input(const std::string& path) { return path == "-"; }

// Opens an input for reading; a directory is refused here too.
int open_input(const std::string& path) {
    if (is_standard_input(path)) return STDIN_FILENO;
    if (!usable_path(path)) fail_system("open", path, ENOENT);
    const int fd = open_file(path, O_RDONLY);
    if (fd < 0) fail_system("open", path, errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        fail_system("read", path, error);
    }
    return fd;
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
std::size_t read_at(const OpenInput& file, char* into, std::size_t size, uint64_t offset) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::pread(file.fd, into + filled, size - filled, static_cast<off_t>(offset + filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_system("read", file.path, errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

}  // namespace

uint64_t check_inputs(const std::vector<std::string>& paths) {
    uint64_t total = 0;
    bool known = true;
    for (const std::string& path : paths) {
        const int fd = open_input(path);
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && !is_standard_input(path)) {
            total += static_cast<uint64_t>(info.st_size);
        } else {
            known = false;
        }
        if (fd != STDIN_FILENO) ::close(fd);
    }
    return known ? total : 0;
}

// ---------------------------------------------------------------- ByteBuffer

void ByteBuffer::resize(std::size_t size) {
    if (size > capacity_) {
        const std::size_t capacity = std::max(size, capacity_ + capacity_ / 2);
        std::unique_ptr<char[]> grown(new char[capacity]);  // default-initialised: not zeroed
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    size_ = size;
}

void ByteBuffer::assign(const char* bytes, std::size_t size) {
    resize(0);
    resize(size);
    if (size > 0) std::memcpy(data_.get(), bytes, size);
}

// ---------------------------------------------------------------- a block

std::string_view InputBlock::load() {
    if (!file_) return {text_.data() + start_, length_};
    const OpenInput& file = *file_;
    // From the byte before the range: whether a line starts at begin_ shows there.
    const uint64_t first = begin_ > 0 ? begin_ - 1 : 0;
    text_.resize(end_ - first);
    std::size_t got = read_at(file, text_.data(), text_.size(), first);
    const std::string_view head(text_.data(), got);
    std::size_t start = 0;
    if (begin_ > 0) {
        // The first line that starts in the range follows the first line feed
        // from the byte before it; none in the range, no line starts in it.
        const std::size_t feed = head.find('\n');
        if (feed == std::string_view::npos || feed + 1 >= end_ - first) {
            start_ = length_ = 0;
            return {};
        }
        start = feed + 1;
    }
    // The last line that starts in the range runs to the first line feed at
    // or after the range's last byte, or to the end of the file.
    std::size_t end = got;
    if (got == 0 || text_.data()[got - 1] != '\n') {
        std::size_t searched = got;
        std::size_t tail = kLineTail;
        for (;;) {
            const uint64_t offset = first + got;
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(tail, file.size - std::min(file.size, offset)));
            if (want == 0) {
                end = got;
                break;
            }
            text_.resize(got + want);
            const std::size_t more = read_at(file, text_.data() + got, want, offset);
            got += more;
            const std::size_t feed = std::string_view(text_.data() + searched, got - searched).find('\n');
            if (feed != std::string_view::npos) {
                end = searched + feed + 1;
                break;
            }
            searched = got;
            if (more < want) {  // the file is shorter than it was: its end is here
                end = got;
                break;
            }
            tail *= 2;
        }
        if (end > start && text_.data()[end - 1] != '\n') {
            // The file's last line, without a line feed of its own.
            text_.resize(end + 1);
            text_.data()[end++] = '\n';
        }
    }
    start_ = start;
    length_ = end - start;
    return {text_.data() + start_, length_};
}

// ---------------------------------------------------------------- cutting the inputs

InputBlocks::InputBlocks(std::vector<std::string> paths, std::size_t block_size)
    : paths_(std::move(paths)), block_size_(block_size) {}

InputBlocks::~InputBlocks() {
    if (stream_ >= 0 && stream_ != STDIN_FILENO) ::close(stream_);
}

void InputBlocks::open_next() {
    const std::string& path = paths_[next_path_++];
    const int fd = open_input(path);
    struct stat info {};
    if (!is_standard_input(path) && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        file_ = std::make_shared<OpenInput>(path, fd, static_cast<uint64_t>(info.st_size));
        position_ = 0;
        return;
    }
    stream_ = fd;
    stream_path_ = is_standard_input(path) ? "standard input" : path;
    stream_empty_ = true;
    stream_last_ = '\n';
}

bool InputBlocks::next(InputBlock& block) {
    for (;;) {
        check_interrupted();
        if (file_) {
            if (position_ < file_->size) {
                block.file_ = file_;
                block.begin_ = position_;
                block.end_ = std::min<uint64_t>(file_->size, position_ + block_size_);
                block.input_bytes_ = block.end_ - block.begin_;
                position_ = block.end_;
                return true;
            }
            file_.reset();  // the blocks in flight keep it open
            continue;
        }
        if (stream_ >= 0) {
            if (next_from_stream(block)) return true;
            continue;
        }
        if (next_path_ == paths_.size()) return false;
        open_next();
    }
}

bool InputBlocks::next_from_stream(InputBlock& block) {
    block.file_.reset();
    ByteBuffer& text = block.text_;
    text.assign(carry_.data(), carry_.size());  // the unfinished line read last time
    carry_.resize(0);
    std::size_t filled = text.size();  // carried bytes hold no line feed
    std::size_t line_end = 0;
    bool ended = false;
    while (!(filled >= block_size_ && line_end > 0)) {
        // Room up to the block size; a block that must grow for a long line
        // doubles, so its bytes are scanned a bounded number of times.
        text.resize(std::max(filled < block_size_ ? block_size_ : 2 * filled, filled + 1));
        const ssize_t got = ::read(stream_, text.data() + filled, text.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                check_interrupted();
                continue;
            }
            fail_system("read", stream_path_, errno);
        }
        if (got == 0) {
            ended = true;
            break;
        }
        stream_empty_ = false;
        stream_last_ = text.data()[filled + got - 1];
        const std::size_t feed = std::string_view(text.data() + filled, static_cast<std::size_t>(got)).rfind('\n');
        if (feed != std::string_view::npos) line_end = filled + feed + 1;
        filled += static_cast<std::size_t>(got);
    }
    if (ended) {
        if (stream_ != STDIN_FILENO) ::close(stream_);
        stream_ = -1;
        if (!stream_empty_ && stream_last_ != '\n') {
            text.resize(filled + 1);
            text.data()[filled++] = '\n';  // the input's last line, ended
        }
        line_end = filled;
    } else {
        carry_.assign(text.data() + line_end, filled - line_end);
    }
    block.start_ = 0;
    block.length_ = line_end;
    block.input_bytes_ = line_end;
    text.resize(line_end);
    return line_end > 0;
}

}  // namespace quorvel::cli
