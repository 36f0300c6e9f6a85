// Opening inputs once, and cutting them into blocks of whole units.
#include "common/input_blocks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file_error.hpp"
#include "common/fixed_texts.hpp"
#include "common/posix_file.hpp"
#include "common/whitespace.hpp"

namespace quorvel {

// An input, open (or, for a FIFO not reached yet, to be opened); closed when
// the last block that reads from it is done with it.
struct OpenInput {
    explicit OpenInput(std::string path) : path(std::move(path)) {}
    ~OpenInput() {
        if (fd >= 0 && path != "-") ::close(fd);  // standard input stays open
    }
    OpenInput(const OpenInput&) = delete;
    OpenInput& operator=(const OpenInput&) = delete;

    const std::string path;   // as given; "-" for standard input
    int fd = -1;              // -1 for a FIFO not opened yet
    bool regular = false;     // read in ranges by the workers
    uint64_t size = 0;        // a regular file is read up to here, whatever it does meanwhile
    bool size_known = false;  // `size` is the input's size (a stream's is not known)
};

namespace {

// How far a range's last unit is read past its end at a time, at first.
constexpr std::size_t kUnitTail = 4096;

[[noreturn]] void fail_to_read(const std::string& path, int error) {
    throw FileError(kCannotReadFile, path, "read", error);
}

// Opens `path` for reading, "-" standard input; a directory is refused here too.
std::shared_ptr<OpenInput> open_input(const std::string& path, const CancelCheck& cancel) {
    auto input = std::make_shared<OpenInput>(path);
    if (path == "-") {
        input->fd = STDIN_FILENO;
        return input;
    }
    struct stat info {};
    input->fd = open_for_reading(path, kImpossibleToOpenFile, cancel, &info);
    // A regular file of size 0 may still hold bytes (the files of /proc and
    // /sys say 0): it is read as a stream, to its end.
    input->size_known = S_ISREG(info.st_mode);
    input->size = input->size_known ? static_cast<uint64_t>(info.st_size) : 0;
    input->regular = input->size > 0;
    return input;
}

bool is_fifo(const std::string& path) {
    struct stat info {};
    return path != "-" && usable_path(path) && ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

}  // namespace

// ---------------------------------------------------------------- BlockEnds

BlockEnds BlockEnds::line_feeds() {
    BlockEnds ends;
    ends.ends_['\n'] = true;
    ends.line_feed_only_ = true;
    return ends;
}

BlockEnds BlockEnds::separators() {
    BlockEnds ends;
    for (int byte = 0; byte < 256; ++byte) ends.ends_[byte] = is_separator(static_cast<unsigned char>(byte));
    return ends;
}

std::size_t BlockEnds::find_first(std::string_view text) const {
    if (line_feed_only_) return text.find('\n');
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ends_[static_cast<unsigned char>(text[i])]) return i;
    }
    return std::string_view::npos;
}

std::size_t BlockEnds::find_last(std::string_view text) const {
    if (line_feed_only_) return text.rfind('\n');
    for (std::size_t i = text.size(); i-- > 0;) {
        if (ends_[static_cast<unsigned char>(text[i])]) return i;
    }
    return std::string_view::npos;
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
    const BlockEnds& ends = *ends_;
    // From the byte before the range: whether a unit starts at begin_ shows there.
    const uint64_t first = begin_ > 0 ? begin_ - 1 : 0;
    text_.resize(end_ - first);
    const ssize_t read = read_fully(file.fd, text_.data(), text_.size(), {}, first);
    if (read < 0) fail_to_read(file.path, errno);
    std::size_t got = static_cast<std::size_t>(read);
    bool at_file_end = got < text_.size() || first + got == file.size;
    std::size_t start = 0;
    if (begin_ > 0) {
        // The first unit that starts in the range follows the first byte a
        // block may end after, from the byte before it; none in the range, no
        // unit starts in it.
        const std::size_t end_byte = ends.find_first(std::string_view(text_.data(), got));
        if (end_byte == std::string_view::npos || end_byte + 1 >= end_ - first) {
            start_ = length_ = 0;
            return {};
        }
        start = end_byte + 1;
    }
    // The last unit that starts in the range runs to the first byte a block
    // may end after, at or after the range's last byte, or to the end of the file.
    std::size_t end = got;
    if (!at_file_end && !ends.ends_after(static_cast<unsigned char>(text_.data()[got - 1]))) {
        std::size_t searched = got;
        for (std::size_t tail = kUnitTail;; tail *= 2) {
            const uint64_t offset = first + got;
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(tail, file.size - offset));
            text_.resize(got + want);
            const ssize_t more = read_fully(file.fd, text_.data() + got, want, {}, offset);
            if (more < 0) fail_to_read(file.path, errno);
            got += static_cast<std::size_t>(more);
            const std::size_t end_byte = ends.find_first(std::string_view(text_.data() + searched, got - searched));
            if (end_byte != std::string_view::npos) {
                end = searched + end_byte + 1;
                at_file_end = first + end == file.size;
                break;
            }
            searched = got;
            if (static_cast<std::size_t>(more) < want || first + got == file.size) {  // the file ends here
                end = got;
                at_file_end = true;
                break;
            }
        }
    }
    if (at_file_end && end > start && text_.data()[end - 1] != '\n') {
        // The file's last line, without a line feed of its own.
        text_.resize(end + 1);
        text_.data()[end++] = '\n';
    }
    start_ = start;
    length_ = end - start;
    return {text_.data() + start_, length_};
}

// ---------------------------------------------------------------- cutting the inputs

InputBlocks::InputBlocks(std::vector<std::string> paths, std::size_t block_size, const BlockEnds& ends,
                         const CancelCheck& cancel)
    : block_size_(std::max<std::size_t>(block_size, 1)), ends_(ends), cancel_(cancel) {
    bool sizes_known = true;
    for (std::string& path : paths) {
        if (is_fifo(path)) {
            inputs_.push_back(std::make_shared<OpenInput>(std::move(path)));  // opened when reached
        } else {
            inputs_.push_back(open_input(path, cancel_));
        }
        sizes_known = sizes_known && inputs_.back()->size_known;
        total_bytes_ += inputs_.back()->size;
    }
    if (!sizes_known) total_bytes_ = 0;
}

InputBlocks::~InputBlocks() = default;

bool InputBlocks::next(InputBlock& block) {
    for (;;) {
        cancel_();
        if (file_) {
            if (position_ < file_->size) {
                take_range(block);
                return true;
            }
            file_.reset();  // the blocks in flight keep it open
            continue;
        }
        if (stream_) {
            if (next_from_stream(block)) return true;
            continue;
        }
        if (next_input_ == inputs_.size()) return false;
        std::shared_ptr<OpenInput> input = std::move(inputs_[next_input_++]);
        if (input->fd < 0) input = open_input(input->path, cancel_);  // a FIFO, reached
        if (input->regular) {
            file_ = std::move(input);
            position_ = 0;
        } else {
            stream_ = std::move(input);
            stream_empty_ = true;
            stream_last_ = '\n';
        }
    }
}

bool InputBlocks::next_at_hand(InputBlock& block) {
    if (!file_ || position_ >= file_->size) return false;
    take_range(block);
    return true;
}

void InputBlocks::take_range(InputBlock& block) {
    block.file_ = file_;
    block.ends_ = &ends_;
    block.begin_ = position_;
    block.end_ = std::min<uint64_t>(file_->size, position_ + block_size_);
    block.input_bytes_ = block.end_ - block.begin_;
    position_ = block.end_;
}

bool InputBlocks::next_from_stream(InputBlock& block) {
    block.file_.reset();
    ByteBuffer& text = block.text_;
    text.assign(carry_.data(), carry_.size());  // the unfinished unit read last time
    carry_.resize(0);
    std::size_t filled = text.size();  // carried bytes hold no byte a block may end after
    std::size_t unit_end = 0;
    bool ended = false;
    while (!(filled >= block_size_ && unit_end > 0)) {
        // Room up to the block size; a block that must grow for a long unit
        // doubles, so its bytes are scanned a bounded number of times.
        text.resize(std::max(filled < block_size_ ? block_size_ : 2 * filled, filled + 1));
        const ssize_t got = read_up_to(stream_->fd, text.data() + filled, text.size() - filled, cancel_);
        if (got < 0) fail_to_read(stream_->path, errno);
        if (got == 0) {
            ended = true;
            break;
        }
        stream_empty_ = false;
        stream_last_ = text.data()[filled + got - 1];
        const std::string_view fresh(text.data() + filled, static_cast<std::size_t>(got));
        const std::size_t end_byte = ends_.find_last(fresh);
        if (end_byte != std::string_view::npos) unit_end = filled + end_byte + 1;
        filled += static_cast<std::size_t>(got);
    }
    if (ended) {
        stream_.reset();  // closes it (standard input stays open)
        if (!stream_empty_ && stream_last_ != '\n') {
            text.resize(filled + 1);
            text.data()[filled++] = '\n';  // the input's last line, ended
        }
        unit_end = filled;
    } else {
        carry_.assign(text.data() + unit_end, filled - unit_end);
    }
    block.start_ = 0;
    block.length_ = unit_end;
    block.input_bytes_ = unit_end;
    text.resize(unit_end);
    return unit_end > 0;
}

}  // namespace quorvel
