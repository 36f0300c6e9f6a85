// Loading a vocabulary file in a mode: the mode is set with the entries, and a
// file that cannot be opened is refused with the reason the system gives,
// leaving the model as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/open_failure.hpp"
#include "model/tokenizer_model.hpp"

using quorvel::FileOpenError;
using quorvel::TokenizerMode;
using quorvel::TokenizerModel;

namespace {

// The errno value a load in `mode` of `path` fails with; 0 when it loads or
// fails otherwise.
int load_error(TokenizerModel& model, const std::string& path) {
    try {
        model.load_model_in_mode(path, TokenizerMode::BPE);
    } catch (const FileOpenError& error) {
        return std::string(error.what()) == "Cannot open file" ? error.error_number() : -1;
    } catch (const std::exception&) {
    }
    return 0;
}

}  // namespace

int main() {
    const std::string vocab = check::write_temp_file("load_in_mode_vocab.txt", "<unk>\nthe\nt\nh\ne\n \nb\n");

    // The same file in each mode: the entries as load_model gives them, and the
    // mode decides how a text is cut.
    for (const TokenizerMode mode : {TokenizerMode::BPE, TokenizerMode::WORD}) {
        TokenizerModel model;
        model.load_model_in_mode(vocab, mode);
        TokenizerModel plain;
        plain.load_model(vocab);
        CHECK_EQ(model.get_vocab(), plain.get_vocab());
        CHECK(model.vocabulary()->mode == mode);
        const std::vector<int32_t> expected =
            mode == TokenizerMode::BPE ? std::vector<int32_t>{1, 5, 6, 4, 2} : std::vector<int32_t>{1, 0};
        CHECK_EQ(model.encode_as_ids("the bet"), expected);
    }

    // Failures say why, and change nothing: not the entries, not the mode.
    TokenizerModel model;
    const std::vector<std::string> before = model.get_vocab();
    CHECK_EQ(load_error(model, vocab + ".missing"), ENOENT);
    CHECK_EQ(load_error(model, "/tmp"), EISDIR);
    CHECK_EQ(load_error(model, ""), ENOENT);
    CHECK_EQ(load_error(model, vocab + "/below-a-file"), ENOTDIR);
    if (::geteuid() != 0) {  // root reads any file whatever its permission bits
        const std::string locked = check::write_temp_file("load_in_mode_locked.txt", "x\n");
        ::chmod(locked.c_str(), 0);
        CHECK_EQ(load_error(model, locked), EACCES);
        ::unlink(locked.c_str());
    }
    CHECK_THROWS(model.load_model_in_mode(vocab, static_cast<TokenizerMode>(7)), std::invalid_argument,
                 "Tokenizer mode must be WORD or BPE, not 7");
    CHECK_EQ(model.get_vocab(), before);
    CHECK(model.vocabulary()->mode == TokenizerMode::WORD);

    // The reason alone, for paths that open and paths that do not.
    CHECK_EQ(quorvel::open_for_reading_error(vocab), 0);
    CHECK_EQ(quorvel::open_for_reading_error(std::string("a\0b", 3)), EINVAL);

    ::unlink(vocab.c_str());
    return check::exit_code("load_in_mode_test");
}
