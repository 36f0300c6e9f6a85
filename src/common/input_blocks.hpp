// Reading inputs (corpus files, or "-" for standard input) as one stream of
// blocks that threads can work on, each block made of whole units: whole
// lines, or for counting words, runs of whole words.
//
// Several inputs read as their contents one after the other, with a line feed
// added after each non-empty input that does not end with one: lines never
// run from one file into the next, and the lines of the whole are the lines
// of the parts. (An empty input adds nothing, not even an empty line.)
//
// Every input is opened once and kept open until it has been read: a FIFO
// opened twice would lose its writer's data, or wait for a second writer
// that never comes. A regular file is cut into ranges of the block size, and
// the worker that takes a range reads it itself (pread), so reading spreads
// over the threads like the work does: a block is the units that start in its
// range, read to their ends. Standard input and other streams are read by the
// calling thread, a block at a time, cut after the last byte a block may end
// after.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_check.hpp"

namespace quorvel {

// Small enough that a block, and what a thread makes of it, stay in the
// thread's own cache while it works (larger blocks measured slower, most on
// two threads), and that the last blocks leave no thread idle for long;
// large enough that handing them out costs nothing worth measuring.
inline constexpr std::size_t kDefaultBlockSize = std::size_t{256} << 10;

// The bytes after which a block may end without cutting a unit in two.
class BlockEnds {
public:
    static BlockEnds line_feeds();  // whole lines
    static BlockEnds separators();  // whole words: after any separator (whitespace.hpp)

    bool ends_after(unsigned char byte) const { return ends_[byte]; }
    // The position of the first (last) such byte of `text`, npos when none.
    std::size_t find_first(std::string_view text) const;
    std::size_t find_last(std::string_view text) const;

private:
    std::array<bool, 256> ends_{};
    bool line_feed_only_ = false;  // memchr finds them fastest
};

// Bytes whose new room is not zero-filled: blocks are overwritten by reads
// at once, and clearing megabytes first would cost a pass over them.
class ByteBuffer {
public:
    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    // Keeps the first min(size, new size) bytes; new room holds anything.
    void resize(std::size_t size);
    void assign(const char* bytes, std::size_t size);

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct OpenInput;

// One block of input, from the reading thread to a worker.
class InputBlock {
public:
    // On the worker: the block's text, whole units; the last block of an
    // input ends with a line feed. Valid until the next load() or the next
    // fill by the reader. A read error throws FileError ("Cannot read file").
    std::string_view load();
    // Bytes of input the block stands for (to show progress).
    uint64_t input_bytes() const { return input_bytes_; }

private:
    friend class InputBlocks;
    std::shared_ptr<OpenInput> file_;  // the regular file a range is read from; null for read bytes
    const BlockEnds* ends_ = nullptr;
    uint64_t begin_ = 0;               // the range: the units that start in [begin_, end_)
    uint64_t end_ = 0;
    ByteBuffer text_;                  // the bytes read, by the reader or by load()
    std::size_t start_ = 0;            // the block within text_
    std::size_t length_ = 0;
    uint64_t input_bytes_ = 0;
};

class InputBlocks {
public:
    // Opens the inputs at `paths`: at once every one but a FIFO, so that a
    // missing or unreadable input fails before any work; a FIFO when reading
    // reaches it, since its writer may be waiting for the inputs before it.
    // Fails with FileError: "Impossible to open file" when an input cannot
    // be opened or is a directory (the operations "open" and "read"). Blocks
    // are about `block_size` bytes and end only after a byte of `ends`.
    // `cancel` runs before each open and read that can wait.
    InputBlocks(std::vector<std::string> paths, std::size_t block_size, const BlockEnds& ends,
                const CancelCheck& cancel = {});
    ~InputBlocks();
    InputBlocks(const InputBlocks&) = delete;
    InputBlocks& operator=(const InputBlocks&) = delete;

    // The sum of the inputs' sizes, or 0 when some size is unknown (a stream).
    uint64_t total_bytes() const { return total_bytes_; }

    // On the reading thread: fills `block` with the next block; false once
    // every input has been cut up. Blocks come in input order. A read error
    // throws FileError ("Cannot read file").
    bool next(InputBlock& block);
    // The same when the next block is a range of a regular file being cut,
    // which costs no system call and no wait: any thread may take it, one at
    // a time and never during next(). False when the next block needs next()
    // (another input to open, a stream to read) or when none is left.
    bool next_at_hand(InputBlock& block);
    // About how many bytes of input a block holds.
    std::size_t block_size() const { return block_size_; }

private:
    void take_range(InputBlock& block);
    bool next_from_stream(InputBlock& block);

    std::vector<std::shared_ptr<OpenInput>> inputs_;  // in order; a FIFO's fd is -1 until reached
    std::size_t block_size_;
    BlockEnds ends_;
    CancelCheck cancel_;
    uint64_t total_bytes_ = 0;
    std::size_t next_input_ = 0;       // index of the input read next
    std::shared_ptr<OpenInput> file_;  // a regular file being cut into ranges
    uint64_t position_ = 0;            // where its next range begins
    std::shared_ptr<OpenInput> stream_;  // a stream being read
    bool stream_empty_ = true;         // nothing read from the stream yet
    char stream_last_ = '\n';          // the last byte read from it
    ByteBuffer carry_;                 // bytes of an unfinished unit, read ahead
};

}  // namespace quorvel
