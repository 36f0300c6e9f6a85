// Reading the command's inputs: corpus files (or "-", standard input) as one
// stream of whole lines, in large blocks that threads work on.
//
// Several inputs read as their contents one after the other, with a line feed
// added after each non-empty input that does not end with one: lines never
// run from one file into the next, and the lines of the whole are the lines
// of the parts. (An empty input adds nothing, not even an empty line.)
//
// A regular file is cut into ranges of the block size, and the worker that
// takes a range reads it itself (pread), so reading spreads over the threads
// like the work does: a block is the lines that start in its range, read to
// their ends. Standard input and other streams are read by the calling
// thread, a block at a time, cut after the last line feed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cli {

// Checks that every input can be opened for reading and is no directory
// ("cannot open PATH: reason") before any work starts; returns the sum of
// their sizes, or 0 when some size is unknown (standard input, a pipe).
uint64_t check_inputs(const std::vector<std::string>& paths);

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
    // On the worker: the block's text, whole lines, each ending with a line
    // feed; valid until the next load() or the next fill by the reader.
    std::string_view load();
    // Bytes of input the block stands for (to show progress).
    uint64_t input_bytes() const { return input_bytes_; }

private:
    friend class InputBlocks;
    std::shared_ptr<OpenInput> file_;  // the regular file a range is read from; null for read bytes
    uint64_t begin_ = 0;               // the range: the lines that start in [begin_, end_)
    uint64_t end_ = 0;
    ByteBuffer text_;                  // the bytes read, by the reader or by load()
    std::size_t start_ = 0;            // the block within text_
    std::size_t length_ = 0;
    uint64_t input_bytes_ = 0;
};

class InputBlocks {
public:
    InputBlocks(std::vector<std::string> paths, std::size_t block_size);
    ~InputBlocks();
    InputBlocks(const InputBlocks&) = delete;
    InputBlocks& operator=(const InputBlocks&) = delete;

    // On the reading thread: fills `block` with the next block; false once
    // every input has been cut up. Blocks come in input order.
    bool next(InputBlock& block);

private:
    bool next_from_stream(InputBlock& block);
    void open_next();

    std::vector<std::string> paths_;
    std::size_t block_size_;
    std::size_t next_path_ = 0;         // index of the input opened next
    std::shared_ptr<OpenInput> file_;   // a regular file being cut into ranges
    uint64_t position_ = 0;             // where its next range begins
    int stream_ = -1;                   // a stream being read, -1 when none
    std::string stream_path_;
    bool stream_empty_ = true;          // nothing read from the stream yet
    char stream_last_ = '\n';           // the last byte read from it
    ByteBuffer carry_;                  // bytes of an unfinished line, read ahead
};

}  // namespace quorvel::cli
