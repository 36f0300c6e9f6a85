// What every fuzz target needs around the core: a scratch directory of its own
// for the files the model reads and writes, standard output out of the way,
// and checks that stop at the first failure so libFuzzer keeps the input.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.hpp"

namespace fuzz {

inline std::string& scratch_directory() {
    static std::string directory;
    return directory;
}

// A path inside the scratch directory.
inline std::string scratch(const char* name) { return scratch_directory() + "/" + name; }

inline void write_file(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
}

inline std::string read_file(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    char buffer[1 << 14];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return bytes;
}

// Removes the files the targets write (only those names), then the directory.
inline void remove_scratch() {
    for (const char* name : {"corpus.txt", "empty.txt", "vocab.txt", "saved.txt"}) ::unlink(scratch(name).c_str());
    ::rmdir(scratch_directory().c_str());
}

// Called once before the first input: BPE training writes two progress lines to
// standard output, which would bury libFuzzer's own report, so standard output
// goes to /dev/null; files go to a fresh directory of this process, in memory
// when /dev/shm is there.
inline void setup() {
    check::abort_on_failure() = true;
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
    struct stat info {};
    const char* tmp = std::getenv("TMPDIR");
    std::string base = ::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm" : (tmp ? tmp : "/tmp");
    std::string pattern = base + "/quorvel-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch_directory() = pattern;
    std::atexit(remove_scratch);
}

}  // namespace fuzz
