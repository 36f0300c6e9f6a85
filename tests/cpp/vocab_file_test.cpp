// The vocabulary file from C++: what Python cannot see directly, the mode and
// all four special-token ids, across successful and failed loads and saves.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/tokenizer_model.hpp"

using quorvel::TokenizerMode;
using quorvel::TokenizerModel;

namespace {

int failures = 0;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string error_of(void (TokenizerModel::*operation)(const std::string&, const quorvel::CancelCheck&),
                     TokenizerModel& model, const std::string& path) {
    try {
        (model.*operation)(path, {});
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

struct Ids {
    int32_t pad, unk, sos, eos;
    TokenizerMode mode;
    bool operator==(const Ids&) const = default;
};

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
    check(ids_of(model) == (Ids{2, -1, 4, 0, TokenizerMode::BPE}), "ids resolved from the file, mode kept");
    check(model.get_vocab() == std::vector<std::string>{"<eos>", "x", "<pad>", "<sos>\r", "<sos>"},
          "entries in file order, empty line skipped, CR kept");

    // Failures leave the vocabulary, the ids and the mode as they were.
    const Ids before = ids_of(model);
    const std::vector<std::string> vocab_before = model.get_vocab();
    check(error_of(&TokenizerModel::load_model, model, dir + "/missing.txt") == "Cannot open file",
          "missing file");
    check(error_of(&TokenizerModel::load_model, model, dir) == "Cannot open file", "directory");
    check(ids_of(model) == before && model.get_vocab() == vocab_before, "model unchanged after failed loads");

    // Saving writes the entries back byte for byte; a failed save changes nothing.
    model.save_model(dir + "/saved.txt");
    check(read_file(dir + "/saved.txt") == "<eos>\nx\n<pad>\n<sos>\r\n<sos>\n", "saved bytes");
    check(error_of(&TokenizerModel::save_model, model, dir + "/missing/v.txt") == "Cannot open file",
          "missing directory on save");
    check(ids_of(model) == before && model.get_vocab() == vocab_before, "model unchanged by saving");

    // An empty file gives an empty vocabulary without special tokens.
    write_file(dir + "/empty.txt", "");
    model.load_model(dir + "/empty.txt");
    check(model.get_vocab().empty() && model.vocabulary()->index.empty(), "empty vocabulary");
    check(ids_of(model) == (Ids{-1, -1, -1, -1, TokenizerMode::BPE}), "no special-token ids, mode kept");

    for (const char* name : {"/reordered.txt", "/saved.txt", "/empty.txt"}) ::unlink((dir + name).c_str());
    ::rmdir(directory);
    if (failures == 0) std::printf("vocab_file_test: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
