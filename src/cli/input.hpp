// Reading the command's inputs: corpus files (or "-", standard input) as one
// stream of whole lines, in large blocks.
//
// Several inputs read as their contents one after the other, with a line feed
// added after each non-empty input that does not end with one: lines never
// run from one file into the next, and the lines of the whole are the lines
// of the parts. (An empty input adds nothing, not even an empty line.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::cli {

// Checks that every input can be opened for reading and is no directory
// ("cannot open PATH: reason") before any work starts; returns the sum of
// their sizes, or 0 when some size is unknown (standard input, a pipe).
uint64_t check_inputs(const std::vector<std::string>& paths);

class BlockReader {
public:
    BlockReader(std::vector<std::string> paths, std::size_t block_size);
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // Replaces `block` with the next lines: at least the block size, unless
    // the inputs end first, and always whole lines, each with its line feed
    // (a line longer than the block size makes the block longer). False once
    // every input has been read.
    bool next(std::string& block);

    // Bytes read from the inputs so far (the added line feeds not counted).
    uint64_t bytes_read() const { return bytes_read_; }

private:
    // Reads into `into` (room > 0), opening the next input when the current
    // one ends; returns the bytes placed, 0 once no input is left.
    std::size_t read_into(char* into, std::size_t room);
    void close_current();

    std::vector<std::string> paths_;
    std::size_t block_size_;
    std::size_t next_path_ = 0;  // index of the input opened next
    int fd_ = -1;                // the input being read, -1 between inputs
    bool current_empty_ = true;  // nothing read yet from the current input
    char last_byte_ = '\n';      // last byte read from the current input
    std::string carry_;          // bytes of an unfinished line, read ahead
    uint64_t bytes_read_ = 0;
};

}  // namespace quorvel::cli
