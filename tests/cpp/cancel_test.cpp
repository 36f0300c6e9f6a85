// Cancellation: a training stopped at any of its checks leaves the model's
// vocabulary in place (the very same object), and long phases check often; a
// save stopped at any of its checks leaves the previous file, and none of its
// checks comes after the rename that replaces it.
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "stopping_check.hpp"
#include "model/tokenizer_model.hpp"
#include "training/training.hpp"

using namespace quorvel;

namespace {

using Stopped = check::Stopped;
using Counter = check::StoppingCheck;

std::string random_corpus(std::mt19937_64& rng, std::size_t words) {
    std::string corpus;
    for (std::size_t i = 0; i < words; ++i) {
        const std::size_t length = 1 + rng() % 9;
        for (std::size_t j = 0; j < length; ++j) corpus += static_cast<char>('a' + rng() % 6);
        corpus += i % 10 == 9 ? '\n' : ' ';
    }
    return corpus;
}

// Runs the process on one processor while it lives. A training counts and
// learns on every processor the process may use, and with helper threads the
// calling thread checks between the parts it takes itself, which vary from
// run to run; on one processor it takes them all, so every run of the same
// training makes the same checks.
class OneProcessor {
public:
    OneProcessor() {
        saved_ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (saved_ok_ && CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (saved_ok_) ::sched_setaffinity(0, sizeof one, &one);
    }
    ~OneProcessor() {
        if (saved_ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    cpu_set_t saved_{};
    bool saved_ok_ = false;
};

// Stops the training at its checks in turn (two dozen of them, evenly spread,
// the first and the last included): each stop throws out of the call and leaves the model's
// vocabulary object in place, the mode included; the training that is not
// stopped then installs what a fresh model learns.
void test_every_stop_keeps_the_model() {
    const OneProcessor one_processor;
    std::mt19937_64 rng(12);
    // Over a megabyte, so reading takes several chunks.
    const std::string corpus = check::write_temp_file("cancel_test_corpus.txt", random_corpus(rng, 300000));
    const std::string small = check::write_temp_file("cancel_test_small.txt", "low lower lowest newer\n");
    for (TokenizerMode mode : {TokenizerMode::WORD, TokenizerMode::BPE}) {
        const std::string name = mode == TokenizerMode::BPE ? "BPE" : "WORD";
        TokenizerModel reference;
        Counter full;
        reference.train_from_textfile(corpus, 3000, {"<mask>"}, mode, full.check());
        CHECK_THAT(full.calls > 3, name + ": the training checks more than once");

        TokenizerModel model;
        const TokenizerMode other = mode == TokenizerMode::BPE ? TokenizerMode::WORD : TokenizerMode::BPE;
        model.train_from_textfile(small, 20, {}, other);
        const auto before = model.vocabulary();
        std::vector<uint64_t> stops;
        for (uint64_t i = 0; i < 24; ++i) stops.push_back(1 + i * (full.calls - 1) / 23);
        for (uint64_t stop_at : stops) {
            Counter counter{0, stop_at};
            bool stopped = false;
            try {
                model.train_from_textfile(corpus, 3000, {"<mask>"}, mode, counter.check());
            } catch (const Stopped&) {
                stopped = true;
            }
            const std::string at = name + ": stop at check " + std::to_string(stop_at);
            CHECK_THAT(stopped, at + " throws");
            CHECK_THAT(model.vocabulary() == before, at + " keeps the vocabulary");
        }
        model.train_from_textfile(corpus, 3000, {"<mask>"}, mode);
        CHECK_THAT(model.vocabulary()->mode == mode && model.get_vocab() == reference.get_vocab(),
              name + ": the model trains afterwards");
    }
}

// Ranking hundreds of thousands of distinct words checks between them, not
// only once the ranking is done.
void test_ranking_checks_as_it_goes() {
    training::WordCounts words;
    for (uint32_t i = 0; i < 300000; ++i) words.add("w" + std::to_string(i * 2654435761U), 1);
    for (uint64_t vocab_size : {uint64_t{0}, uint64_t{1000}}) {
        std::vector<std::string> tokens;
        TokenIndex index;
        seed_special_tokens(tokens, index);
        Counter counter;
        training::select_words(words, vocab_size, tokens, index, counter.check());
        CHECK_THAT(counter.calls >= 10, "ranking checks as it goes (vocab_size " + std::to_string(vocab_size) + ")");
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts its calls, throws Stopped at call number `stop_at` (never when 0),
// and notes whether any call found the target replaced already.
struct SaveWatch {
    std::string target;
    std::string previous;
    uint64_t stop_at = 0;
    uint64_t calls = 0;
    bool after_the_rename = false;

    static void poll(void* self) {
        auto* watch = static_cast<SaveWatch*>(self);
        if (read_file(watch->target) != watch->previous) watch->after_the_rename = true;
        if (++watch->calls == watch->stop_at) throw Stopped{};
    }
    CancelCheck check() { return CancelCheck(poll, this); }
};

// A save checks for cancellation up to just before its rename, and never
// after: stopped at any check it throws and leaves the previous file (and no
// temporary); once the file is replaced, the save returns normally.
void test_a_save_stops_only_before_its_rename() {
    char directory_template[] = "/tmp/quorvel-cancel-save-XXXXXX";
    const std::string directory = ::mkdtemp(directory_template);
    const std::string target = directory + "/vocab.txt";
    std::vector<std::string> tokens;
    for (int i = 0; i < 300000; ++i) tokens.push_back("token" + std::to_string(i));  // several writes
    TokenizerModel model;
    model.install(std::make_shared<const Vocabulary>(tokens, TokenizerMode::WORD));
    const std::string previous = "old\n";
    std::ofstream(target, std::ios::binary) << previous;

    SaveWatch full{target, previous};
    model.save_model(target, full.check());
    CHECK_THAT(full.calls > 3, "the save checks more than once");
    CHECK_THAT(!full.after_the_rename, "no check after the rename");
    const std::string saved = read_file(target);
    CHECK_THAT(saved.size() > previous.size(), "the save wrote the vocabulary");

    for (uint64_t stop_at = 1; stop_at <= full.calls; ++stop_at) {
        std::ofstream(target, std::ios::binary) << previous;
        SaveWatch watch{target, previous, stop_at};
        bool stopped = false;
        try {
            model.save_model(target, watch.check());
        } catch (const Stopped&) {
            stopped = true;
        }
        const std::string at = "save stopped at check " + std::to_string(stop_at);
        CHECK_THAT(stopped, at + " throws");
        CHECK_THAT(read_file(target) == previous, at + " keeps the previous file");
    }
    ::unlink(target.c_str());
    CHECK_THAT(::rmdir(directory.c_str()) == 0, "no temporary is left beside the target");
}

}  // namespace

int main() {
    test_every_stop_keeps_the_model();
    test_ranking_checks_as_it_goes();
    test_a_save_stops_only_before_its_rename();
    return check::exit_code("cancel_test");
}
