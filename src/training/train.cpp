// train_from_textfile: argument checks, corpus reading and counting, and the
// course of a training call from the progress lines to installing the result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <span>
#include <utility>

#include "model/fixed_texts.hpp"
#include "model/posix_file.hpp"
#include "model/tokenizer_model.hpp"
#include "model/whitespace.hpp"
#include "training/training.hpp"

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

// Eight bytes from p (any alignment), the first in memory order first.
inline uint64_t load8(const unsigned char* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}

// The word of `length` (1 to 16) bytes at `word`, zero padded; reads 16 bytes.
// On little-endian machines two loads give it at once; elsewhere byte by byte.
ShortWord short_word_at(const unsigned char* word, std::size_t length) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t low = load8(word);
        uint64_t high = load8(word + 8);
        if (length < 8) {
            low &= (uint64_t{1} << (8 * length)) - 1;
            high = 0;
        } else if (length < 16) {
            high &= (uint64_t{1} << (8 * (length - 8))) - 1;
        }
        return ShortWord{low, high, static_cast<uint32_t>(length)};
    }
    return ShortWord::from({reinterpret_cast<const char*>(word), length});
}

int open_corpus(const std::string& path) {
    const int fd = usable_path(path) ? open_file(path, O_RDONLY) : -1;
    if (fd < 0) throw std::runtime_error(kImpossibleToOpenFile);
    return fd;
}

// Reads up to `room` bytes into `into`; 0 means the end of the file.
std::size_t read_some(int fd, char* into, std::size_t room) {
    for (;;) {
        const ssize_t got = ::read(fd, into, room);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw std::runtime_error(kCannotReadFile);
    }
}

}  // namespace

CorpusCounts count_corpus(const std::string& path, bool count_lines) {
    FileDescriptor file(open_corpus(path));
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
        if (buffer.size() - kSlack - carried < kReadChunk / 2) buffer.resize(buffer.size() * 2);
        char* fresh = buffer.data() + carried;
        const std::size_t got = read_some(file.get(), fresh, buffer.size() - kSlack - carried);
        const bool at_end = got == 0;
        if (!at_end) last_byte = fresh[got - 1];
        if (count_lines) line_feeds += std::count(fresh, fresh + got, '\n');  // a carried word holds none

        const std::string_view data(buffer.data(), carried + got);
        const char* const end = data.data() + data.size();
        const char* open = end;  // a word that reaches the end of the data, unless the file ends there
        // Words go to the table in batches, which lets it fetch their slots ahead.
        for_each_word(data, [&](std::string_view word) {
            if (!at_end && word.data() + word.size() == end) {
                open = word.data();
            } else if (word.size() <= ShortWord::kMaxLength) {
                batch.push_back(short_word_at(reinterpret_cast<const unsigned char*>(word.data()), word.size()));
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
    if (count_lines) corpus.lines = line_feeds + (last_byte != '\n' ? 1 : 0);
    return corpus;
}

}  // namespace training

namespace {

// Writes one progress line to the process's own standard output, at once.
void print_progress(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Shows a symbol in an error message: printable ASCII as is, other bytes as \xNN.
std::string quoted(std::string_view symbol) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "'";
    for (unsigned char byte : symbol) {
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\\' || byte == '\'') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out + "'";
}

// Refuses what would leave a broken model, before anything is printed or changed:
// a mode that is neither WORD nor BPE, and user-defined symbols that cannot
// survive the vocabulary file (an empty line is skipped on loading, a line feed
// splits the entry in two).
void check_arguments(const std::vector<std::string>& user_defined_symbols, TokenizerMode mode) {
    if (mode != TokenizerMode::WORD && mode != TokenizerMode::BPE) {
        throw std::invalid_argument(std::string(kInvalidMode) +
                                    std::to_string(static_cast<int32_t>(mode)));
    }
    for (const std::string& symbol : user_defined_symbols) {
        if (symbol.empty()) throw std::invalid_argument(std::string(kEmptyUserSymbol) + quoted(symbol));
        if (symbol.find('\n') != std::string::npos) {
            throw std::invalid_argument(std::string(kUserSymbolWithLineFeed) + quoted(symbol));
        }
    }
}

}  // namespace

void TokenizerModel::train_from_textfile(const std::string& input_file, uint64_t vocab_size,
                                         const std::vector<std::string>& user_defined_symbols,
                                         TokenizerMode mode) {
    check_arguments(user_defined_symbols, mode);
    const bool bpe = mode == TokenizerMode::BPE;
    // Printed before the lock: a training that waits for another operation has
    // already announced itself.
    if (bpe) print_progress(kStartTrainBpe);

    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Only BPE mode reports the number of lines.
    training::CorpusCounts corpus = training::count_corpus(input_file, bpe);
    if (bpe) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, corpus.lines).ptr;
        print_progress(std::string(kLinesRead) + std::string(digits, end));
    }

    // The new vocabulary grows in fresh containers and replaces the old one only
    // once it is complete, so a failure (even running out of memory) changes nothing.
    std::vector<std::string> new_vocab;
    TokenIndex new_index;
    new_vocab.reserve(1024);
    new_index.reserve(1024);
    seed_special_tokens(new_vocab, new_index);
    if (bpe) {
        training::learn_bpe_merges(std::move(corpus.words), vocab_size, new_vocab, new_index);
    } else {
        training::select_words(corpus.words, vocab_size, new_vocab, new_index);
    }
    for (const std::string& symbol : user_defined_symbols) add_token(new_vocab, new_index, symbol);

    replace_vocabulary(std::move(new_vocab), std::move(new_index), static_cast<int32_t>(mode));
}

}  // namespace quorvel
