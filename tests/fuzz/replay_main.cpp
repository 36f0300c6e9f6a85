// Runs a fuzz target's checks without libFuzzer: every file in the directories
// given (the committed seed inputs and the inputs that once failed), in name
// order. A check that fails aborts, naming the input that was running.
//
// A file whose name ends in ".open" is a failure not fixed yet: it is listed
// and skipped, unless QUORVEL_REPLAY_OPEN=1 asks to run it too.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

std::vector<std::string> files_in(const std::string& directory) {
    std::vector<std::string> files;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (!name.empty() && name[0] != '.' && name != "README.md") files.push_back(directory + "/" + name);
        }
        ::closedir(dir);
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The target sends standard output to /dev/null; this report goes to the real one.
    FILE* report = ::fdopen(::dup(STDOUT_FILENO), "w");
    if (report == nullptr) return 2;
    LLVMFuzzerInitialize(&argc, &argv);
    const char* open_env = std::getenv("QUORVEL_REPLAY_OPEN");
    const bool run_open = open_env != nullptr && std::string(open_env) == "1";
    int replayed = 0;
    int skipped = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& path : files_in(argv[i])) {
            if (ends_with(path, ".open") && !run_open) {
                std::fprintf(report, "skipped (not fixed yet): %s\n", path.c_str());
                ++skipped;
                continue;
            }
            std::fprintf(stderr, "replaying %s\n", path.c_str());
            const std::string bytes = fuzz::read_file(path);
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++replayed;
        }
    }
    std::fprintf(report, "%d inputs replayed, %d skipped as not fixed yet\n", replayed, skipped);
    std::fclose(report);
    return replayed > 0 ? 0 : 1;
}
