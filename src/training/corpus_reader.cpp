// Reading a corpus file: large chunks, cut into words, counted.
#include "training/corpus_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/fixed_texts.hpp"
#include "common/posix_file.hpp"
#include "common/whitespace.hpp"

namespace quorvel {

namespace training {

namespace {

// Large reads keep system calls rare; a word longer than this grows the buffer.
constexpr std::size_t kReadChunk = 1 << 20;
// Words handed to the word table at once.
constexpr std::size_t kWordBatch = 64;
// The most distinct words the word table is sized for before it sees them.
constexpr uint64_t kMaxExpectedWords = 1 << 18;
// Readable bytes kept after the data in the read buffer.
constexpr std::size_t kSlack = 16;

// The word of `length` (1 to 16) bytes at `word`, zero padded; 16 bytes from
// `word` may be read.
ShortWord short_word_at(const char* word, std::size_t length) {
    const char* const readable_end = word + ShortWord::kMaxLength;
    const uint64_t low = load_padded(word, length, readable_end);
    const uint64_t high = length > 8 ? load_padded(word + 8, length - 8, readable_end) : 0;
    return ShortWord{low, high, static_cast<uint32_t>(length)};
}

int open_corpus(const std::string& path, const CancelCheck& cancel) {
    const int fd = usable_path(path) ? open_file(path, O_RDONLY, cancel) : -1;
    if (fd < 0) throw std::runtime_error(kImpossibleToOpenFile);
    return fd;
}

// Reads up to `room` bytes into `into`; 0 means the end of the file. A signal
// that interrupts the wait (a pipe, a terminal) runs `cancel`.
std::size_t read_some(int fd, char* into, std::size_t room, const CancelCheck& cancel) {
    const ssize_t got = read_up_to(fd, into, room, cancel);
    if (got < 0) throw std::runtime_error(kCannotReadFile);
    return static_cast<std::size_t>(got);
}

}  // namespace

CorpusCounts count_corpus(const std::string& path, const CancelCheck& cancel) {
    FileDescriptor file(open_corpus(path, cancel));
    struct stat info;
    if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        throw std::runtime_error(kImpossibleToOpenFile);
    }

    // Natural text holds about one new distinct word per 50 bytes, up to a point;
    // sizing the table for that spares most of its regrowth.
    CorpusCounts corpus{WordCounts(std::min<uint64_t>(info.st_size / 48, kMaxExpectedWords)), 0};
    uint64_t line_feeds = 0;
    char last_byte = '\n';  // an empty file has no last line to count
    // kSlack bytes past the data let a word's first 16 bytes be read in two
    // loads wherever it ends; they are never counted.
    std::vector<char> buffer(kReadChunk + kSlack);
    std::size_t carried = 0;  // bytes of an unfinished word kept at the buffer's front
    std::vector<ShortWord> batch;               // short words not yet counted
    std::vector<std::string_view> long_batch;  // longer ones, viewing the buffer
    batch.reserve(kWordBatch);
    long_batch.reserve(kWordBatch);
    for (;;) {
        cancel();
        if (buffer.size() - kSlack - carried < kReadChunk / 2) buffer.resize(buffer.size() * 2);
        char* fresh = buffer.data() + carried;
        const std::size_t got = read_some(file.get(), fresh, buffer.size() - kSlack - carried, cancel);
        const bool at_end = got == 0;
        if (!at_end) last_byte = fresh[got - 1];
        line_feeds += std::count(fresh, fresh + got, '\n');  // a carried word holds none

        // Words go to the table in batches, which lets it fetch their slots ahead.
        const auto count_word = [&](std::string_view word) {
            if (word.size() <= ShortWord::kMaxLength) {
                batch.push_back(short_word_at(word.data(), word.size()));
                if (batch.size() == kWordBatch) {
                    corpus.words.add(std::span<const ShortWord>(batch));
                    batch.clear();
                }
            } else {
                long_batch.push_back(word);
                if (long_batch.size() == kWordBatch) {
                    corpus.words.add(std::span<const std::string_view>(long_batch));
                    long_batch.clear();
                }
            }
        };

        // Only the new bytes are scanned: the carried bytes are known to be
        // one word, which the new bytes continue up to their first separator.
        // (Rescanning them would cost a long word, read from a pipe a few
        // kilobytes at a time, time quadratic in its length.)
        std::string_view data(fresh, got);
        if (carried > 0) {
            std::size_t run = 0;
            while (run < data.size() && !is_separator(static_cast<unsigned char>(data[run]))) ++run;
            if (run == data.size() && !at_end) {
                carried += got;
                continue;
            }
            count_word(std::string_view(buffer.data(), carried + run));
            data.remove_prefix(run);
        }
        const char* const end = data.data() + data.size();
        const char* open = end;  // a word that reaches the end of the data, unless the file ends there
        for_each_word(data, [&](std::string_view word) {
            if (!at_end && word.data() + word.size() == end) {
                open = word.data();
            } else {
                count_word(word);
            }
        });
        corpus.words.add(std::span<const ShortWord>(batch));
        corpus.words.add(std::span<const std::string_view>(long_batch));
        batch.clear();
        long_batch.clear();
        // A word that reaches the end of the data may go on in the next chunk.
        carried = static_cast<std::size_t>(end - open);
        if (carried > 0 && open != buffer.data()) std::memmove(buffer.data(), open, carried);
        if (at_end) break;
    }
    corpus.lines = line_feeds + (last_byte != '\n' ? 1 : 0);
    return corpus;
}

}  // namespace training

}  // namespace quorvel
