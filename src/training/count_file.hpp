// The count file: a corpus's unit-count table and line count, as text.
//
// Words cut at whitespace (pretokenize "whitespace") are written as
//
//     quorvel-counts 1        the format and its version
//     lines 2417              the corpus's line count
//     Hello 3                 one line per distinct word: the word, one space,
//     world 12                its count (at least 1), in the byte order of
//     ...                     the words, each word once
//     end                     the last line: a file cut short is refused
//
// Words never hold a separator byte (space, \t, \n, \v, \f, \r), so they are
// written as raw bytes with no escaping: the first space of an entry ends its
// word, and the one-field "end" line can be no entry.
//
// Units that keep their whitespace (leading_space pieces, superwords' lines)
// are written with the count first, so that the unit is the rest of the line:
//
//     quorvel-counts 2
//     pretokenize leading_space   how the corpus was cut
//     lines 2417
//     3  Hello                 the count, one space, the unit (" Hello")
//     ...
//     end
//
// Units never hold a line feed, so raw bytes serve here too. Counting is
// associative: the merged counts of a corpus's shards equal the counts of the
// whole, so shards can be counted on different machines and merged, when
// they were cut by the same rule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_check.hpp"
#include "common/output_file.hpp"
#include "training/pretokenize.hpp"
#include "training/word_counts.hpp"

namespace quorvel::training {

// Writes a count file entry by entry: the header on construction, then the
// entries in byte order (the caller's duty), then end().
class CountFileWriter {
public:
    CountFileWriter(OutputFile& out, Pretokenize rule, uint64_t lines);
    void entry(std::string_view unit, uint64_t count);
    void end();

private:
    OutputFile& out_;
    bool count_first_;  // the second version's "COUNT UNIT" entries
    std::string line_;  // the entry being written
};

// Writes `units` (cut by `rule`) and `lines` as a count file, sorted here on
// `threads` threads (the file is the same for any number); `cancel` runs on
// the calling thread between pieces of the sorting.
void write_count_file(OutputFile& out, Pretokenize rule, uint64_t lines, const WordCounts& units,
                      unsigned threads = 1, const CancelCheck& cancel = {});

// Whether `bytes`, a file's first bytes, begin a count file's first line
// (either version): such a file is counts, not a corpus.
bool begins_as_count_file(std::string_view bytes);
// The bytes begins_as_count_file needs to tell.
inline constexpr std::size_t kCountFileHeaderBytes = 17;

class CountFileReader;

// Count files read as one. Opening reads every header; for_each then reads
// each file once, in step, holding one entry of each at a time. A file that
// cannot be opened or read fails with FileError; one that is not a
// well-formed count file, or sums beyond 64 bits, with std::runtime_error
// naming the file and the line at fault ("a.counts: line 3: ..."). `cancel`
// runs before each open and read.
class CountFileMerge {
public:
    explicit CountFileMerge(const std::vector<std::string>& paths, const CancelCheck& cancel = {});
    ~CountFileMerge();

    // The sum of the files' line counts.
    uint64_t lines() const { return lines_; }
    // How the files' corpora were cut into units (files cut differently are
    // refused on opening).
    Pretokenize pretokenize() const { return pretokenize_; }
    // Calls visit(unit, count) for every distinct unit of all the files, in
    // byte order, with the sum of its counts; progress(bytes read) now and then.
    void for_each(const std::function<void(std::string_view word, uint64_t count)>& visit,
                  const std::function<void(uint64_t bytes_read)>& progress);

private:
    std::vector<std::unique_ptr<CountFileReader>> readers_;
    uint64_t lines_ = 0;
    Pretokenize pretokenize_ = Pretokenize::kWhitespace;
};

}  // namespace quorvel::training
