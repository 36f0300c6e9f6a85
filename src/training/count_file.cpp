// Writing, reading and merging count files.
#include "training/count_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <queue>

#include "common/byte_order.hpp"
#include "common/file_error.hpp"
#include "common/fixed_texts.hpp"
#include "common/posix_file.hpp"
#include "common/quoted.hpp"
#include "common/threads.hpp"
#include "common/whitespace.hpp"

namespace quorvel::training {

namespace {

constexpr std::string_view kHeader = "quorvel-counts 1";          // words cut at whitespace
constexpr std::string_view kHeaderCountFirst = "quorvel-counts 2";  // units that keep whitespace
constexpr std::string_view kPretokenizeKey = "pretokenize ";
constexpr std::string_view kLinesKey = "lines ";
constexpr std::string_view kEnd = "end";
// Bytes added to the reader's buffer per read. A line longer than this just takes more reads,
// since next_line keeps reading until it finds a line feed.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// Both headers are 16 bytes, so each first line with its line feed is exactly
// kCountFileHeaderBytes long. That lets begins_as_count_file compare one fixed-length prefix
// against either version.
static_assert(kHeader.size() + 1 == kCountFileHeaderBytes && kHeaderCountFirst.size() + 1 == kCountFileHeaderBytes);

// 24 chars hold any uint64_t, which has at most 20 decimal digits, so to_chars always has room.
// The view points into the caller's array and is only good while that array lives.
std::string_view decimal(uint64_t value, char (&digits)[24]) {
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return {digits, static_cast<std::size_t>(end - digits)};
}

bool parse_decimal(std::string_view text, uint64_t& value) {
    // Longer text than 20 digits is refused before parsing. Empty text, trailing bytes, or a value
    // beyond 64 bits all give false: "12" yields 12, but "12x" fails because from_chars stops
    // before the 'x'.
    if (text.empty() || text.size() > 20) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Appends one entry, with its line feed: "UNIT COUNT", or "COUNT UNIT" for
// units that keep their whitespace.
void append_count_entry(std::string& text, bool count_first, std::string_view unit, uint64_t count) {
    char digits[24];
    const std::string_view number = decimal(count, digits);
    // Count 3 with unit " Hello" gives "3  Hello\n" when count_first, and unit "Hello" gives
    // "Hello 3\n" otherwise.
    text.append(count_first ? number : unit);
    text.push_back(' ');
    text.append(count_first ? unit : number);
    text.push_back('\n');
}

}  // namespace

bool begins_as_count_file(std::string_view bytes) {
    // Input shorter than a header gives a shorter view that matches neither, so a tiny file is
    // never taken for counts.
    const std::string_view line = bytes.substr(0, kCountFileHeaderBytes);
    return line == std::string(kHeader) + "\n" || line == std::string(kHeaderCountFirst) + "\n";
}

// One count file, read a line at a time through a large buffer.
class CountFileReader {
public:
    CountFileReader(std::string path, const CancelCheck& cancel)
        : path_(std::move(path)), cancel_(cancel), file_(open_for_reading(path_, kCannotOpenFile, cancel)) {
        // The whole header is read here. The first line picks the version, a version-2 file must
        // then name its rule, and the next line must be "lines N". A reader that is constructed
        // thus always stands just before its first entry.
        std::string_view line;
        if (!next_line(line) || (line != kHeader && line != kHeaderCountFirst)) {
            malformed("not a count file (its first line is not '" + std::string(kHeader) + "' or '" +
                      std::string(kHeaderCountFirst) + "')");
        }
        count_first_ = line == kHeaderCountFirst;
        if (count_first_) {
            std::optional<Pretokenize> rule;
            if (next_line(line) && line.substr(0, kPretokenizeKey.size()) == kPretokenizeKey) {
                rule = pretokenize_named(line.substr(kPretokenizeKey.size()));
            }
            // No rule is refused, and so is whitespace, because words cut at whitespace are
            // written in version 1 only.
            if (!rule || *rule == Pretokenize::kWhitespace) {
                malformed("the second line is not 'pretokenize leading_space' or 'pretokenize superwords'");
            }
            pretokenize_ = *rule;
        }
        if (!next_line(line) || line.substr(0, kLinesKey.size()) != kLinesKey ||
            !parse_decimal(line.substr(kLinesKey.size()), lines_)) {
            // The lines key is the third line in version 2 and the second in version 1, so the
            // message follows the version.
            malformed(count_first_ ? "the third line is not 'lines N'" : "the second line is not 'lines N'");
        }
    }
    // Not copyable, as it owns its FileDescriptor and buffer.
    CountFileReader(const CountFileReader&) = delete;
    CountFileReader& operator=(const CountFileReader&) = delete;

    uint64_t lines() const { return lines_; }
    Pretokenize pretokenize() const { return pretokenize_; }
    const std::string& path() const { return path_; }
    uint64_t bytes_read() const { return bytes_read_; }

    // Moves to the next entry; false after the "end" line, which must close the file.
    bool advance() {
        std::string_view line;
        // End of file before "end" means the file was cut short.
        if (!next_line(line)) malformed("ends without its 'end' line (cut short?)");
        if (line == kEnd) {
            // Anything after "end" is refused, even a last line without a line feed left in
            // partial_.
            if (next_line(line) || !partial_.empty()) malformed("holds more after its 'end' line");
            return false;
        }
        const std::string_view word = count_first_ ? count_first_entry(line) : word_entry(line);
        // Each word must be strictly greater than the one before, so a repeat fails too.
        // CountFileMerge relies on this order to merge by comparing only the current words.
        if (has_word_ && !byte_order_less(word_, word)) malformed("the words are not in byte order, or repeat");
        // The word is copied because `word` views buffer_, which the next next_line call may erase
        // or reallocate.
        word_.assign(word);
        has_word_ = true;
        return true;
    }

    const std::string& word() const { return word_; }
    uint64_t count() const { return count_; }

    // line_number_ is that of the last line taken, so the message names the line at fault.
    [[noreturn]] void malformed(const std::string& what) const {
        throw std::runtime_error(path_ + ": line " + std::to_string(line_number_) + ": " + what);
    }

private:
    // "WORD COUNT": the word, whose bytes are no separators; sets count_.
    std::string_view word_entry(std::string_view line) {
        // The line is split at the first space: "Hello 3" gives "Hello" and 3. A line with no
        // space, an empty word, a bad number or a count of 0 is refused. With a second space, as
        // in "a b 3", the text "b 3" fails to parse.
        const std::size_t space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        if (space == std::string_view::npos || word.empty() || !parse_decimal(line.substr(space + 1), count_) ||
            count_ == 0) {
            malformed("not an entry 'WORD COUNT'");
        }
        // A word such as "a\tb 3" passes the split but is refused here, since words cut at
        // whitespace never hold a separator.
        for (unsigned char byte : word) {
            if (is_separator(byte)) malformed("a word holds a separator byte");
        }
        return word;
    }

    // "COUNT UNIT": the unit, which a leading_space file holds as one whole
    // piece (a superwords file, as one non-empty line); sets count_.
    std::string_view count_first_entry(std::string_view line) {
        // The split is at the first space, so the unit keeps every space after it: "3  Hello"
        // gives count 3 and unit " Hello". A line with no space, one ending right after the space
        // (an empty unit), or a bad or zero count, is refused.
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos || space + 1 == line.size() ||
            !parse_decimal(line.substr(0, space), count_) || count_ == 0) {
            malformed("not an entry 'COUNT UNIT'");
        }
        const std::string_view unit = line.substr(space + 1);
        // A leading_space unit must cut into exactly one piece that spans all of it. Superwords
        // units get no further check here.
        if (pretokenize_ == Pretokenize::kLeadingSpace) {
            std::size_t pieces = 0;
            bool whole = false;
            for_each_leading_space_piece(unit, [&](std::string_view piece) {
                ++pieces;
                whole = piece.size() == unit.size();
            });
            if (pieces != 1 || !whole) malformed("an entry is not one leading_space piece");
        }
        return unit;
    }

    // The next line without its line feed; false at the end of the file. A
    // last line without a line feed is left in partial_ (and refused).
    bool next_line(std::string_view& line) {
        // The line is returned when a line feed lies past start_. Otherwise the taken bytes are
        // dropped, and the reader either stops at end of file or reads another chunk and searches
        // again. The view is only good until the next call.
        for (;;) {
            const std::size_t feed = buffer_.find('\n', start_);
            if (feed != std::string::npos) {
                line = std::string_view(buffer_).substr(start_, feed - start_);
                start_ = feed + 1;
                ++line_number_;
                return true;
            }
            // Compacting first keeps the buffer to the unfinished line plus newly read bytes,
            // rather than the whole file.
            buffer_.erase(0, start_);
            start_ = 0;
            if (at_end_) {
                partial_ = buffer_;
                // A leftover line without a line feed still gets a number, so the error about it
                // names that line.
                if (!partial_.empty()) ++line_number_;
                return false;
            }
            const std::size_t before = buffer_.size();
            buffer_.resize(before + kReadChunk);
            const ssize_t got = read_up_to(file_.get(), buffer_.data() + before, kReadChunk, cancel_);
            // A negative result throws FileError with errno, and a result of zero marks the end of
            // the file.
            if (got < 0) throw FileError(kCannotReadFile, path_, "read", errno);
            buffer_.resize(before + static_cast<std::size_t>(got));
            bytes_read_ += static_cast<uint64_t>(got);
            at_end_ = got == 0;
        }
    }

    std::string path_;
    CancelCheck cancel_;
    FileDescriptor file_;
    std::string buffer_;    // bytes read, from start_ on not yet taken
    std::size_t start_ = 0;
    bool at_end_ = false;
    std::string partial_;   // a last line without a line feed
    // The lines taken so far, header included; it is used only in malformed's messages.
    uint64_t line_number_ = 0;
    // CountFileMerge::for_each sums this over the readers for its progress reports.
    uint64_t bytes_read_ = 0;
    uint64_t lines_ = 0;
    bool count_first_ = false;  // the second version: "COUNT UNIT" entries
    Pretokenize pretokenize_ = Pretokenize::kWhitespace;
    std::string word_;      // the current entry's unit
    uint64_t count_ = 0;
    bool has_word_ = false;
};

// The version is chosen from the rule the same way the reader expects it: any rule but whitespace
// writes version 2 with its pretokenize line.
CountFileWriter::CountFileWriter(OutputFile& out, Pretokenize rule, uint64_t lines)
    : out_(out), count_first_(rule != Pretokenize::kWhitespace) {
    char digits[24];
    out_.write(count_first_ ? kHeaderCountFirst : kHeader);
    out_.write("\n");
    if (count_first_) {
        out_.write(kPretokenizeKey);
        out_.write(pretokenize_name(rule));
        out_.write("\n");
    }
    out_.write(kLinesKey);
    out_.write(decimal(lines, digits));
    out_.write("\n");
}

void CountFileWriter::entry(std::string_view unit, uint64_t count) {
    // line_ is reused, so its capacity carries over and each entry reaches out_ in one write.
    line_.clear();
    append_count_entry(line_, count_first_, unit, count);
    out_.write(line_);
}

void CountFileWriter::end() {
    out_.write(kEnd);
    out_.write("\n");
}

void write_count_file(OutputFile& out, Pretokenize rule, uint64_t lines, const WordCounts& words,
                      unsigned threads, const CancelCheck& cancel) {
    // Sorted by the words' first eight bytes as one number first, which
    // settles most comparisons without touching the words' bytes.
    struct Entry {
        uint64_t prefix;
        std::string_view word;
        uint64_t count;
    };
    // The entries go into one group per first byte (words are never empty),
    // so that the groups, in the order of that byte, are in byte order once
    // each is sorted; the groups are sorted and written out as text on
    // `threads` threads, then written to the file in order.
    constexpr std::size_t kGroups = 256;
    // The prefix's top eight bits pick one of 256 groups.
    const auto group_of = [](uint64_t prefix) { return static_cast<std::size_t>(prefix >> 56); };
    std::vector<std::size_t> starts(kGroups + 1, 0);
    std::vector<Entry> unsorted;
    unsorted.reserve(words.size());
    words.for_each([&](std::string_view word, uint64_t count) {
        const uint64_t prefix = byte_order_prefix(word);
        // This is a counting sort. starts[g + 1] first counts group g's entries, and the prefix
        // sum below turns starts[g] into group g's first index. For example, two entries in group
        // 0x61, one in 0x62 and none below give starts[0x61] = 0, starts[0x62] = 2 and
        // starts[0x63] = 3.
        ++starts[group_of(prefix) + 1];
        unsorted.push_back({prefix, word, count});
    });
    for (std::size_t group = 0; group < kGroups; ++group) starts[group + 1] += starts[group];
    std::vector<Entry> entries(unsorted.size());
    {
        // next[g] is group g's next free slot, so scattering leaves each group contiguous in
        // entries.
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (const Entry& entry : unsorted) entries[next[group_of(entry.prefix)]++] = entry;
    }
    // Swapping with an empty vector frees unsorted's memory before the texts are built, which
    // clear() would not.
    std::vector<Entry>().swap(unsorted);
    const bool count_first = rule != Pretokenize::kWhitespace;
    std::vector<std::string> texts(kGroups);
    // Each task touches only its own range of entries and its own texts slot, so tasks share
    // nothing they write.
    run_tasks(kGroups, threads, [&](std::size_t group) {
        const auto first = entries.begin() + static_cast<std::ptrdiff_t>(starts[group]);
        const auto last = entries.begin() + static_cast<std::ptrdiff_t>(starts[group + 1]);
        std::sort(first, last, [](const Entry& a, const Entry& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return byte_order_less(a.word, b.word);
        });
        std::string& text = texts[group];
        for (auto entry = first; entry != last; ++entry) append_count_entry(text, count_first, entry->word, entry->count);
    }, cancel);
    // The writer is made only after sorting, so its header lands just before the entries. Those
    // are prebuilt by append_count_entry in the same format as CountFileWriter::entry.
    CountFileWriter writer(out, rule, lines);
    for (std::string& text : texts) {
        out.write(text);
        // Each group's text is freed once written, so memory shrinks as output proceeds.
        std::string().swap(text);
    }
    writer.end();
}

// Each file's header is read on opening, and its rule is checked against the first file's. On any
// throw, the readers already opened are closed by their unique_ptrs.
CountFileMerge::CountFileMerge(const std::vector<std::string>& paths, const CancelCheck& cancel) {
    for (const std::string& path : paths) {
        readers_.push_back(std::make_unique<CountFileReader>(path, cancel));
        const CountFileReader& first = *readers_.front();
        if (readers_.back()->pretokenize() != first.pretokenize()) {
            throw std::runtime_error(first.path() + " holds units of pretokenize '" +
                                     std::string(pretokenize_name(first.pretokenize())) + "', but " + path +
                                     " of '" + std::string(pretokenize_name(readers_.back()->pretokenize())) +
                                     "': count files cut differently cannot be merged");
        }
        // This always reassigns the first file's rule. With no paths it stays whitespace and
        // lines_ stays 0.
        pretokenize_ = first.pretokenize();
        if (__builtin_add_overflow(lines_, readers_.back()->lines(), &lines_)) {
            readers_.back()->malformed("the line counts add up beyond 64 bits");
        }
    }
}

CountFileMerge::~CountFileMerge() = default;

void CountFileMerge::for_each(const std::function<void(std::string_view, uint64_t)>& visit,
                              const std::function<void(uint64_t)>& progress) {
    auto& readers = readers_;
    // The readers whose current word is smallest come first; equal words in
    // file order, so a failure names the same file every time.
    const auto later = [&](std::size_t a, std::size_t b) {
        const std::string& wa = readers[a]->word();
        const std::string& wb = readers[b]->word();
        if (wa != wb) return byte_order_less(wb, wa);
        return b < a;
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> queue(later);
    // A file holding only "end" never enters the queue.
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (readers[i]->advance()) queue.push(i);
    }
    std::string word;
    uint64_t entries = 0;
    while (!queue.empty()) {
        // The word is copied because word() changes when its reader advances.
        word = readers[queue.top()]->word();
        uint64_t count = 0;
        // Every reader at this word is popped, its count added with an overflow check, and it is
        // advanced. As each file strictly increases, a reader pushed back holds a larger word, so
        // each file gives at most one entry per unit.
        while (!queue.empty() && readers[queue.top()]->word() == word) {
            const std::size_t at = queue.top();
            queue.pop();
            if (__builtin_add_overflow(count, readers[at]->count(), &count)) {
                readers[at]->malformed("the counts of " + quoted_cut(word) + " add up beyond 64 bits");
            }
            if (readers[at]->advance()) queue.push(at);
        }
        visit(word, count);
        // Progress is reported every 65536 distinct units, as the bytes read by all readers
        // together.
        if (++entries % 65536 == 0) {
            uint64_t read = 0;
            for (const auto& reader : readers) read += reader->bytes_read();
            progress(read);
        }
    }
}

}  // namespace quorvel::training
