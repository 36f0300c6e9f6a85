// Options every command reads the same way, and loading a vocabulary.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "common/posix_file.hpp"
#include "model/vocab_file.hpp"

namespace quorvel::cli {

namespace {

constexpr uint64_t kMaxThreads = 1024;
// Small enough that the last blocks leave no thread idle for long, large
// enough that handing them out costs nothing worth measuring.
constexpr uint64_t kDefaultBlockSize = uint64_t{2} << 20;
constexpr uint64_t kMaxBlockSize = uint64_t{1} << 30;

}  // namespace

unsigned machine_threads() {
#ifdef __linux__
    // The processors this process may use (taskset, container limits), not all the machine has.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

unsigned thread_count(const Options& options) {
    return static_cast<unsigned>(options.number("threads", machine_threads(), 1, kMaxThreads));
}

std::size_t block_size(const Options& options) {
    return static_cast<std::size_t>(options.number("block-size", kDefaultBlockSize, 1, kMaxBlockSize));
}

TokenizerMode mode_of(const Options& options) {
    if (!options.has("mode")) options.refuse("missing --mode word|bpe");
    return options.choice("mode", "", {"word", "bpe"}) == "bpe" ? TokenizerMode::BPE : TokenizerMode::WORD;
}

IdFormat id_format_of(const Options& options) {
    const IdFormat format = id_format_named(options.choice("format", "ids", {"ids", "npy", "bin"}));
    if (format == IdFormat::kIds && options.has("dtype")) options.refuse("--dtype is for --format npy and bin");
    return format;
}

IdType id_type_of(const Options& options) {
    return id_type_named(options.choice("dtype", "int32", {"uint16", "uint32", "int32"}));
}

std::shared_ptr<const Vocabulary> load_vocabulary(const std::string& path, TokenizerMode mode) {
    // The reader reports only that it failed; opening here first gives the reason.
    {
        if (!usable_path(path)) fail_system("open", path, ENOENT);
        FileDescriptor file(open_file(path, O_RDONLY));
        if (!file.is_open()) fail_system("open", path, errno);
        struct stat info {};
        if (::fstat(file.get(), &info) != 0) fail_system("read", path, errno);
        if (S_ISDIR(info.st_mode)) fail_system("read", path, EISDIR);
    }
    std::vector<std::string> tokens;
    try {
        tokens = read_vocabulary_file(path);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        fail("cannot read " + path + ": " + error.what());
    }
    return std::make_shared<const Vocabulary>(std::move(tokens), mode);
}

}  // namespace quorvel::cli
