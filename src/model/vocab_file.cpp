// The vocabulary file: every entry's raw bytes followed by 0x0A, in id order,
// with no header and no mode.
//
// Saving goes through the atomic output (common/output_file.hpp): a
// replacement wherever it keeps what a plain open(path, "w") keeps, so the
// target holds either the old vocabulary or the whole new one; an in-place
// write, not crash-safe, where only that can update the file. Loading reads
// the whole file into a fresh vocabulary before it touches the model, so a
// failure leaves the model exactly as it was.
//
// Both use plain POSIX calls with large buffers: one sequential pass over the
// file, no per-line stream overhead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "common/bytes.hpp"
#include "common/file_error.hpp"
#include "common/fixed_texts.hpp"
#include "common/output_file.hpp"
#include "common/posix_file.hpp"
#include "model/tokenizer_model.hpp"
#include "model/vocab_file.hpp"

namespace quorvel {

namespace {

// ---------------------------------------------------------------- loading

// Bytes read at a time while loading.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// How many line feeds `data` starts with: a run of empty lines, skipped eight
// bytes at a time (a file may be nothing else).
std::size_t leading_line_feeds(std::string_view data) {
    constexpr uint64_t kEightLineFeeds = 0x0a0a0a0a0a0a0a0aULL;
    std::size_t i = 0;
    while (i + 8 <= data.size() && load64(data.data() + i) == kEightLineFeeds) i += 8;
    while (i < data.size() && data[i] == '\n') ++i;
    return i;
}

void add_entry(std::vector<std::string>& tokens, std::string_view line) {
    if (tokens.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error(kVocabularyTooLarge);  // ids and the size are signed 32-bit
    }
    tokens.emplace_back(line);
}

// Reads the file at `path` a chunk at a time and splits it into entries as it
// goes: lines end at 0x0A only (a 0x0D stays part of the entry) and empty
// lines take no id. Memory follows the entries kept, not the file's size or
// its number of line feeds, and a pipe is read as it comes.
std::vector<std::string> read_entries(const std::string& path, const CancelCheck& cancel) {
    FileDescriptor file(open_for_reading(path, kCannotOpenFile, cancel));

    std::vector<std::string> tokens;
    std::string partial;  // the start of a line that goes on in the next chunk
    std::vector<char> chunk(kReadChunk);
    for (;;) {
        cancel();
        const ssize_t got = read_up_to(file.get(), chunk.data(), chunk.size(), cancel);
        if (got == 0) break;
        if (got < 0) throw FileError(kCannotReadFile, path, "read", errno);
        std::string_view data(chunk.data(), static_cast<std::size_t>(got));
        while (!data.empty()) {
            if (partial.empty()) {
                data.remove_prefix(leading_line_feeds(data));  // empty lines take no id
                if (data.empty()) break;
            }
            const auto* line_feed = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
            if (line_feed == nullptr) {
                partial.append(data);
                break;
            }
            const std::string_view line(data.data(), static_cast<std::size_t>(line_feed - data.data()));
            data.remove_prefix(line.size() + 1);
            if (partial.empty()) {
                if (!line.empty()) add_entry(tokens, line);
            } else {
                partial.append(line);
                add_entry(tokens, partial);
                partial.clear();
            }
        }
    }
    if (!partial.empty()) add_entry(tokens, partial);
    return tokens;  // a failure to close a file only read loses nothing
}

}  // namespace

std::vector<std::string> read_vocabulary_file(const std::string& path, const CancelCheck& cancel) {
    return read_entries(path, cancel);
}

void write_vocabulary(OutputFile& output, const std::vector<std::string>& tokens) {
    for (const std::string& token : tokens) {
        output.write(token);
        output.write("\n");
    }
}

void write_vocabulary_file(const std::string& path, const std::vector<std::string>& tokens,
                           const CancelCheck& cancel) {
    OutputFile output(path, cancel);
    write_vocabulary(output, tokens);
    output.commit();
}

void TokenizerModel::save_model(const std::string& path, const CancelCheck& cancel) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    write_vocabulary_file(path, current_->tokens, cancel);
}

void TokenizerModel::load_model(const std::string& path, const CancelCheck& cancel) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only a completely read file, ready to encode with, reaches the model;
    // the mode stays as it was.
    auto loaded = std::make_shared<const Vocabulary>(read_vocabulary_file(path, cancel), current_->mode);
    loaded->prepare_encoding(cancel);
    current_ = std::move(loaded);
}

}  // namespace quorvel
