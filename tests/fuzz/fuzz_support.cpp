#include "fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Saving a vocabulary syncs the file and its directory to disk, which costs
// milliseconds on a real disk and would make every save the slowest part of an
// input. Durability is not what these programs test, so their fsync does
// nothing; the save otherwise runs as it ships (temporary file, rename). The
// scratch directory is not under /dev/shm, whose files the core writes in place
// like other paths under /dev, so the replacing path is the one exercised.
extern "C" int fsync(int) { return 0; }

namespace fuzz {

namespace {

std::string& scratch_directory() {
    static std::string directory;
    return directory;
}

// Removes the files the targets write (only those names), then the directory.
void remove_scratch() {
    for (const char* name : {"corpus.txt", "empty.txt", "vocab.txt", "saved.txt", "a.counts", "b.counts",
                             "written.counts", "ids.npy"}) {
        ::unlink(scratch(name).c_str());
    }
    ::rmdir(scratch_directory().c_str());
}

}  // namespace

std::string scratch(const char* name) { return scratch_directory() + "/" + name; }

void write_file(const std::string& path, std::string_view bytes) {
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

std::string read_file(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    char buffer[1 << 14];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return bytes;
}

void setup() {
    check::abort_on_failure() = true;
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvel-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch_directory() = pattern;
    std::atexit(remove_scratch);
}

}  // namespace fuzz
