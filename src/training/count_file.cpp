// Writing, reading and merging count files.
#include "training/count_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <queue>

#include "common/byte_order.hpp"
#include "common/file_error.hpp"
#include "common/fixed_texts.hpp"
#include "common/posix_file.hpp"
#include "common/quoted.hpp"
#include "common/whitespace.hpp"

namespace quorvel::training {

namespace {

constexpr std::string_view kHeader = "quorvel-counts 1";
constexpr std::string_view kLinesKey = "lines ";
constexpr std::string_view kEnd = "end";
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

std::string_view decimal(uint64_t value, char (&digits)[24]) {
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return {digits, static_cast<std::size_t>(end - digits)};
}

bool parse_decimal(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// One count file, read a line at a time through a large buffer.
class CountFileReader {
public:
    CountFileReader(std::string path, const CancelCheck& cancel)
        : path_(std::move(path)), cancel_(cancel), file_(open_for_reading(path_, kCannotOpenFile, cancel)) {
        std::string_view line;
        if (!next_line(line) || line != kHeader) {
            malformed("not a count file (its first line is not '" + std::string(kHeader) + "')");
        }
        if (!next_line(line) || line.substr(0, kLinesKey.size()) != kLinesKey ||
            !parse_decimal(line.substr(kLinesKey.size()), lines_)) {
            malformed("the second line is not 'lines N'");
        }
    }
    CountFileReader(const CountFileReader&) = delete;
    CountFileReader& operator=(const CountFileReader&) = delete;

    uint64_t lines() const { return lines_; }
    uint64_t bytes_read() const { return bytes_read_; }

    // Moves to the next entry; false after the "end" line, which must close the file.
    bool advance() {
        std::string_view line;
        if (!next_line(line)) malformed("ends without its 'end' line (cut short?)");
        if (line == kEnd) {
            if (next_line(line) || !partial_.empty()) malformed("holds more after its 'end' line");
            return false;
        }
        const std::size_t space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        uint64_t count = 0;
        if (space == std::string_view::npos || word.empty() ||
            !parse_decimal(line.substr(space + 1), count) || count == 0) {
            malformed("not an entry 'WORD COUNT'");
        }
        for (unsigned char byte : word) {
            if (is_separator(byte)) malformed("a word holds a separator byte");
        }
        if (has_word_ && !byte_order_less(word_, word)) malformed("the words are not in byte order, or repeat");
        word_.assign(word);
        count_ = count;
        has_word_ = true;
        return true;
    }

    const std::string& word() const { return word_; }
    uint64_t count() const { return count_; }

    [[noreturn]] void malformed(const std::string& what) const {
        throw std::runtime_error(path_ + ": line " + std::to_string(line_number_) + ": " + what);
    }

private:
    // The next line without its line feed; false at the end of the file. A
    // last line without a line feed is left in partial_ (and refused).
    bool next_line(std::string_view& line) {
        for (;;) {
            const std::size_t feed = buffer_.find('\n', start_);
            if (feed != std::string::npos) {
                line = std::string_view(buffer_).substr(start_, feed - start_);
                start_ = feed + 1;
                ++line_number_;
                return true;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            if (at_end_) {
                partial_ = buffer_;
                if (!partial_.empty()) ++line_number_;
                return false;
            }
            const std::size_t before = buffer_.size();
            buffer_.resize(before + kReadChunk);
            const ssize_t got = read_up_to(file_.get(), buffer_.data() + before, kReadChunk, cancel_);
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
    uint64_t line_number_ = 0;
    uint64_t bytes_read_ = 0;
    uint64_t lines_ = 0;
    std::string word_;      // the current entry
    uint64_t count_ = 0;
    bool has_word_ = false;
};

void write_count_header(OutputFile& out, uint64_t lines) {
    char digits[24];
    out.write(kHeader);
    out.write("\n");
    out.write(kLinesKey);
    out.write(decimal(lines, digits));
    out.write("\n");
}

void write_count_entry(OutputFile& out, std::string_view word, uint64_t count) {
    char line[256];
    if (word.size() > sizeof line - 24) {  // a long word goes out in a call of its own
        out.write(word);
        word = {};
    }
    std::memcpy(line, word.data(), word.size());
    char* at = line + word.size();
    *at++ = ' ';
    at = std::to_chars(at, line + sizeof line, count).ptr;
    *at++ = '\n';
    out.write(std::string_view(line, static_cast<std::size_t>(at - line)));
}

void write_count_end(OutputFile& out) {
    out.write(kEnd);
    out.write("\n");
}

void write_count_file(OutputFile& out, uint64_t lines, const WordCounts& words) {
    // Sorted by the words' first eight bytes as one number first, which
    // settles most comparisons without touching the words' bytes.
    struct Entry {
        uint64_t prefix;
        std::string_view word;
        uint64_t count;
    };
    std::vector<Entry> entries;
    entries.reserve(words.size());
    words.for_each([&](std::string_view word, uint64_t count) {
        entries.push_back({byte_order_prefix(word), word, count});
    });
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return byte_order_less(a.word, b.word);
    });
    write_count_header(out, lines);
    for (const Entry& entry : entries) write_count_entry(out, entry.word, entry.count);
    write_count_end(out);
}

CountFileMerge::CountFileMerge(const std::vector<std::string>& paths, const CancelCheck& cancel) {
    for (const std::string& path : paths) {
        readers_.push_back(std::make_unique<CountFileReader>(path, cancel));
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
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (readers[i]->advance()) queue.push(i);
    }
    std::string word;
    uint64_t entries = 0;
    while (!queue.empty()) {
        word = readers[queue.top()]->word();
        uint64_t count = 0;
        while (!queue.empty() && readers[queue.top()]->word() == word) {
            const std::size_t at = queue.top();
            queue.pop();
            if (__builtin_add_overflow(count, readers[at]->count(), &count)) {
                readers[at]->malformed("the counts of " + quoted_cut(word) + " add up beyond 64 bits");
            }
            if (readers[at]->advance()) queue.push(at);
        }
        visit(word, count);
        if (++entries % 65536 == 0) {
            uint64_t read = 0;
            for (const auto& reader : readers) read += reader->bytes_read();
            progress(read);
        }
    }
}

}  // namespace quorvel::training
