// The vocabulary file from C++: what Python cannot see directly, the mode and
// all four special-token ids, across successful and failed loads and saves.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "common/file_error.hpp"
#include "model/tokenizer_model.hpp"

using quorvel::TokenizerMode;
using quorvel::TokenizerModel;

namespace {

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Ids {
    int32_t pad, unk, sos, eos;
    TokenizerMode mode;
    bool operator==(const Ids&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Ids& ids) {
    return out << "{pad " << ids.pad << ", unk " << ids.unk << ", sos " << ids.sos << ", eos " << ids.eos
               << ", mode " << static_cast<int32_t>(ids.mode) << "}";
}

Ids ids_of(TokenizerModel& model) {
    const auto vocabulary = model.vocabulary();
    return {vocabulary->pad_id, vocabulary->unk_id, vocabulary->sos_id, vocabulary->eos_id, vocabulary->mode};
}

}  // namespace

int main() {
    char directory_template[] = "/tmp/quorvel-vocab-file-XXXXXX";
    const char* directory = ::mkdtemp(directory_template);
    if (directory == nullptr) return 2;
    const std::string dir(directory);

    // Loading resolves every special-token id from the file and keeps the mode.
    TokenizerModel model;
    model.install(std::make_shared<const quorvel::Vocabulary>(model.get_vocab(), TokenizerMode::BPE));
    write_file(dir + "/reordered.txt", "<eos>\nx\n<pad>\n\n<sos>\r\n<sos>\n");
    model.load_model(dir + "/reordered.txt");
    CHECK_EQ(ids_of(model), (Ids{2, -1, 4, 0, TokenizerMode::BPE}));
    // Entries in file order, the empty line skipped, the CR kept.
    CHECK_EQ(model.get_vocab(), (std::vector<std::string>{"<eos>", "x", "<pad>", "<sos>\r", "<sos>"}));

    // Failures leave the vocabulary, the ids and the mode as they were.
    const Ids before = ids_of(model);
    const std::vector<std::string> vocab_before = model.get_vocab();
    CHECK_THROWS(model.load_model(dir + "/missing.txt"), std::runtime_error, "Cannot open file");
    CHECK_THROWS(model.load_model(dir), std::runtime_error, "Cannot open file");
    CHECK_EQ(ids_of(model), before);
    CHECK_EQ(model.get_vocab(), vocab_before);
    // Beside the fixed text, a failure says which file, what failed and why.
    using Failure = std::tuple<std::string, std::string, int>;
    for (const auto& [path, operation, error] : {Failure{dir + "/missing.txt", "open", ENOENT}, Failure{dir, "read", EISDIR}}) {
        try {
            model.load_model(path);
            CHECK_THAT(false, "loading " + path + " fails");
        } catch (const quorvel::FileError& failure) {
            CHECK_EQ(failure.path(), path);
            CHECK_EQ(std::string(failure.operation()), operation);
            CHECK_EQ(failure.error(), error);
        }
    }
    try {
        model.save_model(dir + "/missing/v.txt");
        CHECK_THAT(false, "saving into a missing directory fails");
    } catch (const quorvel::FileError& failure) {
        CHECK_EQ(std::string(failure.operation()), std::string("write"));
        CHECK_EQ(failure.error(), ENOENT);
    }

    // Saving writes the entries back byte for byte; a failed save changes nothing.
    model.save_model(dir + "/saved.txt");
    CHECK_EQ(read_file(dir + "/saved.txt"), "<eos>\nx\n<pad>\n<sos>\r\n<sos>\n");
    CHECK_THROWS(model.save_model(dir + "/missing/v.txt"), std::runtime_error, "Cannot open file");
    CHECK_EQ(ids_of(model), before);
    CHECK_EQ(model.get_vocab(), vocab_before);

    // An empty file gives an empty vocabulary without special tokens.
    write_file(dir + "/empty.txt", "");
    model.load_model(dir + "/empty.txt");
    CHECK(model.get_vocab().empty());
    CHECK(model.vocabulary()->index.size() == 0);
    CHECK_EQ(ids_of(model), (Ids{-1, -1, -1, -1, TokenizerMode::BPE}));  // no special-token ids, the mode kept

    for (const char* name : {"/reordered.txt", "/saved.txt", "/empty.txt"}) ::unlink((dir + name).c_str());
    ::rmdir(directory);
    return check::exit_code("vocab_file_test");
}
