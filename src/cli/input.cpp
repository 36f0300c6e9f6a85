// Opening inputs with reasons a user can act on, and cutting them into blocks
// of whole lines.
#include "cli/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "cli/errors.hpp"
#include "cli/interrupt.hpp"
#include "common/posix_file.hpp"

namespace quorvel::cli {

namespace {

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

}  // namespace

uint64_t check_inputs(const std::vector<std::string>& paths) {
    uint64_t total = 0;
    bool known = true;
    for (const std::string& path : paths) {
        const int fd = open_input(path);
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            total += static_cast<uint64_t>(info.st_size);
        } else {
            known = false;
        }
        if (fd != STDIN_FILENO) ::close(fd);
    }
    return known ? total : 0;
}

BlockReader::BlockReader(std::vector<std::string> paths, std::size_t block_size)
    : paths_(std::move(paths)), block_size_(block_size) {}

BlockReader::~BlockReader() { close_current(); }

void BlockReader::close_current() {
    if (fd_ >= 0 && fd_ != STDIN_FILENO) ::close(fd_);
    fd_ = -1;
}

bool BlockReader::next(std::string& block) {
    block.swap(carry_);  // the unfinished line read last time starts this block
    carry_.clear();
    std::size_t filled = block.size();
    std::size_t line_end = block.rfind('\n');  // the carried bytes hold none, but stay general
    line_end = line_end == std::string::npos ? 0 : line_end + 1;
    for (;;) {
        if (filled >= block_size_ && line_end > 0) {
            carry_.assign(block.data() + line_end, filled - line_end);
            block.resize(line_end);
            return true;
        }
        // Room up to the block size; a block that must grow for a long line
        // doubles, so its bytes are scanned a bounded number of times. Only
        // new room is zero-filled, once per block.
        const std::size_t target = filled < block_size_ ? block_size_ : 2 * filled;
        if (block.size() < target) block.resize(target);
        const std::size_t got = read_into(block.data() + filled, block.size() - filled);
        if (got == 0) {
            block.resize(filled);
            return filled > 0;
        }
        const std::size_t found = std::string_view(block.data() + filled, got).rfind('\n');
        if (found != std::string_view::npos) line_end = filled + found + 1;
        filled += got;
    }
}

std::size_t BlockReader::read_into(char* into, std::size_t room) {
    for (;;) {
        check_interrupted();
        if (fd_ < 0) {
            if (next_path_ == paths_.size()) return 0;
            fd_ = open_input(paths_[next_path_++]);
            current_empty_ = true;
            last_byte_ = '\n';
        }
        const ssize_t got = ::read(fd_, into, room);
        if (got < 0) {
            if (errno == EINTR) continue;  // a signal: check_interrupted() decides
            fail_system("read", paths_[next_path_ - 1], errno);
        }
        if (got > 0) {
            bytes_read_ += static_cast<uint64_t>(got);
            current_empty_ = false;
            last_byte_ = into[got - 1];
            return static_cast<std::size_t>(got);
        }
        // The end of this input: end its last line.
        close_current();
        if (!current_empty_ && last_byte_ != '\n') {
            *into = '\n';
            return 1;
        }
    }
}

}  // namespace quorvel::cli
