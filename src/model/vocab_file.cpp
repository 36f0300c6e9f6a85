// The vocabulary file: every entry's raw bytes followed by 0x0A, in id order,
// with no header and no mode.
//
// Saving goes through save_file (common/file_saving.hpp): an atomic
// replacement wherever it keeps what a plain open(path, "w") keeps, so the
// target holds either the old vocabulary or the whole new one; an in-place
// write, not crash-safe, where only that can update the file. Loading reads
// the whole file into fresh containers before it touches the model, so a
// failure leaves the model exactly as it was.
//
// Both use plain POSIX calls with large buffers: one sequential pass over the
// file, no per-line stream overhead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "common/file_saving.hpp"
#include "common/fixed_texts.hpp"
#include "common/posix_file.hpp"
#include "model/tokenizer_model.hpp"
#include "model/vocab_file.hpp"

namespace quorvel {

namespace {

// Bytes gathered before each write call.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// ---------------------------------------------------------------- saving

// Writes the file's bytes through one buffer of up to kWriteBuffer bytes;
// an entry larger than the buffer goes out in a call of its own.
bool write_vocabulary(int fd, const std::vector<std::string>& vocab, const CancelCheck& cancel) {
    const auto write_out = [&](std::string_view bytes) { return write_all(fd, bytes, cancel); };
    std::size_t total = 0;
    for (const std::string& token : vocab) total += token.size() + 1;
    std::string buffer;
    buffer.reserve(std::min(total, kWriteBuffer));
    for (const std::string& token : vocab) {
        if (buffer.size() + token.size() + 1 > kWriteBuffer) {
            if (!write_out(buffer)) return false;
            buffer.clear();
            if (token.size() + 1 > kWriteBuffer) {
                if (!write_out(token)) return false;
                buffer.push_back('\n');
                continue;
            }
        }
        buffer.append(token);
        buffer.push_back('\n');
    }
    return write_out(buffer);
}

// ---------------------------------------------------------------- loading

// Reads the whole file at `path`. A regular file is read into one buffer of
// its size; anything else grows by at least 1 MiB at a time.
std::string read_whole_file(const std::string& path, const CancelCheck& cancel) {
    if (!usable_path(path)) fail(kCannotOpenFile);
    FileDescriptor file(open_file(path, O_RDONLY, cancel));
    if (!file.is_open()) fail(kCannotOpenFile);
    struct stat info {};
    // Some systems let a directory be opened for reading; it is no vocabulary file.
    if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) fail(kCannotOpenFile);

    constexpr std::size_t kMinGrowth = std::size_t{1} << 20;
    // One byte beyond the known size, so the end shows without a second buffer.
    std::string data(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) + 1 : kMinGrowth, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == data.size()) data.resize(filled + std::max(kMinGrowth, filled / 2));
        const ssize_t got = read_up_to(file.get(), data.data() + filled, data.size() - filled, cancel);
        if (got == 0) break;
        if (got < 0) fail(kCannotReadFile);
        filled += static_cast<std::size_t>(got);
    }
    data.resize(filled);
    return data;  // a failure to close a file only read loses nothing
}

// Splits the file's bytes into entries: lines end at 0x0A only (a 0x0D stays
// part of the entry) and empty lines take no id.
std::vector<std::string> parse_vocabulary(std::string_view data) {
    std::vector<std::string> tokens;
    const auto line_ends = static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
    tokens.reserve(line_ends + 1);
    while (!data.empty()) {
        const std::size_t end = std::min(data.find('\n'), data.size());
        const std::string_view line = data.substr(0, end);
        data.remove_prefix(std::min(end + 1, data.size()));
        if (line.empty()) continue;
        if (tokens.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
            throw std::length_error(kVocabularyTooLarge);  // ids and the size are signed 32-bit
        }
        tokens.emplace_back(line);
    }
    return tokens;
}

}  // namespace

std::vector<std::string> read_vocabulary_file(const std::string& path, const CancelCheck& cancel) {
    return parse_vocabulary(read_whole_file(path, cancel));
}

void write_vocabulary_file(const std::string& path, const std::vector<std::string>& tokens,
                           const CancelCheck& cancel) {
    save_file(path, [&](int fd) { return write_vocabulary(fd, tokens, cancel); }, cancel);
}

void TokenizerModel::save_model(const std::string& path, const CancelCheck& cancel) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    write_vocabulary_file(path, current_->tokens, cancel);
}

void TokenizerModel::load_model(const std::string& path, const CancelCheck& cancel) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only a completely read file reaches the model; the mode stays as it was.
    current_ = std::make_shared<const Vocabulary>(read_vocabulary_file(path, cancel), current_->mode);
}

}  // namespace quorvel
