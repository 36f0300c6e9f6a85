// The tokenizer's rules transcribed naively, for the benchmarks only: what quorvel's
// figures are compared with when the plain rules' costs are estimated. Every step does
// the work a literal reading of the rules implies (fresh copies, full recounts, ordered
// maps), and the program counts the operations that dominate, so that the harness can
// fit a cost per operation on small inputs and scale it to the full ones.
//
//   plain_rules encode-bpe  VOCAB TEXT [lines]   greedy longest match, longest candidate first
//   plain_rules encode-word VOCAB TEXT [lines]   whole-word lookups
//   plain_rules train-word  CORPUS VOCAB_SIZE    count, rank, select
//   plain_rules train-bpe   CORPUS STEPS         count, then STEPS full merge steps
//   plain_rules merge-steps TABLE STEPS          STEPS merge steps from a given split
//
// TABLE lines are "count<TAB>symbol symbol ...". Results are printed as "key value" lines.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Symbols = std::vector<std::string>;
using SymbolTable = std::map<Symbols, uint64_t>;

// Elapsed wall-clock seconds on the steady clock, so a change of the system time during a run
// cannot distort a figure.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Binary mode keeps carriage returns and every other byte exactly as they are in the file.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Each non-empty line takes the next id in line order, so blank lines take no id; a line that
// appears twice keeps the id of its last appearance, and the earlier id goes to no entry.
std::unordered_map<std::string, int32_t> read_vocab(const char* path) {
    std::unordered_map<std::string, int32_t> index(1024);
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int32_t id = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        index[line] = id++;
    }
    return index;
}

// The six bytes std::isspace accepts in the C locale, the same set the count files' help says
// words never hold.
bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Runs of separators, and separators at either end, give no empty words: a word is pushed only
// when non-empty, and the last one is pushed after the loop.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (is_separator(c)) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// getline drops each line feed; a final line without one is still kept, and a text ending in a
// line feed adds no empty line after it.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

struct EncodeCost {
    uint64_t lookups = 0;       // candidates built and looked up
    uint64_t bytes = 0;         // bytes copied and hashed for them
    // Ids emitted, unknown bytes or words included.
    uint64_t ids = 0;
};

// At every position the whole remainder is tried first, then one byte shorter, and so
// on; each candidate is a fresh copy, hashed in full.
void encode_bpe(const std::unordered_map<std::string, int32_t>& index, const std::string& text,
                std::vector<int32_t>& out, EncodeCost& cost) {
    // -1 stands for unknown when the vocabulary has no "<unk>" entry.
    const int32_t unk = index.count("<unk>") ? index.at("<unk>") : -1;
    size_t p = 0;
    const size_t n = text.size();
    while (p < n) {
        int32_t best = -1;
        size_t best_length = 0;
        // With entries "a" and "bc" and text "abc", p=0 tries "abc", "ab", "a" (3 lookups, 6
        // bytes) and p=1 tries "bc" (1 lookup, 2 bytes): 4 lookups, 8 bytes, 2 ids. A piece of n
        // bytes can cost up to n(n+1)/2 lookups.
        for (size_t e = n; e > p; --e) {
            std::string candidate = text.substr(p, e - p);
            ++cost.lookups;
            cost.bytes += candidate.size();
            auto found = index.find(candidate);
            if (found != index.end()) {
                best = found->second;
                best_length = candidate.size();
                break;
            }
        }
        // best_length stays zero only when no candidate of any length matched; then a single byte
        // becomes unk, so p advances on every pass.
        if (best_length) {
            out.push_back(best);
            p += best_length;
        } else {
            out.push_back(unk);
            p += 1;
        }
    }
    // In run_encode, out starts empty for each piece, so this is that piece's own id count.
    cost.ids = out.size();
}

void encode_word(const std::unordered_map<std::string, int32_t>& index, const std::string& text,
                 std::vector<int32_t>& out, EncodeCost& cost) {
    const int32_t unk = index.count("<unk>") ? index.at("<unk>") : -1;
    // One lookup per word, hashing its bytes once; no shorter form is ever tried.
    for (const std::string& word : split_words(text)) {
        auto found = index.find(word);
        out.push_back(found != index.end() ? found->second : unk);
        ++cost.lookups;
        cost.bytes += word.size();
    }
    cost.ids = out.size();
}

int run_encode(bool bpe, const char* vocab_path, const char* text_path, bool by_line) {
    auto index = read_vocab(vocab_path);
    std::string text = read_file(text_path);
    // With "lines", each line is encoded on its own: no candidate spans a line feed, the longest
    // try at a position is bounded by its line rather than the whole text, and the line feeds
    // themselves are dropped.
    std::vector<std::string> pieces = by_line ? split_lines(text) : std::vector<std::string>{text};
    EncodeCost total;
    // The clock starts after the vocabulary and text are read and split, so only the encoding is
    // timed.
    auto start = Clock::now();
    for (const std::string& piece : pieces) {
        std::vector<int32_t> ids;
        EncodeCost cost;
        if (bpe) encode_bpe(index, piece, ids, cost);
        else encode_word(index, piece, ids, cost);
        total.lookups += cost.lookups;
        total.bytes += cost.bytes;
        total.ids += cost.ids;
    }
    double elapsed = seconds_since(start);
    std::printf("seconds %.6f\nlookups %llu\nbytes %llu\nids %llu\n", elapsed,
                (unsigned long long)total.lookups, (unsigned long long)total.bytes,
                (unsigned long long)total.ids);
    return 0;
}

int run_train_word(const char* corpus, uint64_t vocab_size) {
    auto start = Clock::now();
    std::ifstream in(corpus, std::ios::binary);
    // An ordered map: each increment is a tree search with string comparisons, and iteration comes
    // out in byte order.
    std::map<std::string, uint64_t> counts;
    std::string line;
    while (std::getline(in, line))
        for (const std::string& word : split_words(line)) counts[word]++;
    std::vector<std::pair<std::string, uint64_t>> ranked(counts.begin(), counts.end());
    // Ordered by descending count only; the order among equal counts is left to std::sort.
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    // The four specials take ids 0 to 3 and are not counted against VOCAB_SIZE.
    std::vector<std::string> vocab{"<pad>", "<unk>", "<sos>", "<eos>"};
    std::unordered_map<std::string, int32_t> index;
    for (size_t i = 0; i < vocab.size(); ++i) index[vocab[i]] = int32_t(i);
    uint64_t budget = vocab_size;
    // A ranked word equal to a special is skipped without using budget, so the vocabulary holds up
    // to VOCAB_SIZE + 4 entries.
    for (const auto& entry : ranked) {
        if (index.count(entry.first)) continue;
        index[entry.first] = int32_t(vocab.size());
        vocab.push_back(entry.first);
        if (--budget == 0) break;
    }
    // This time includes reading and splitting the corpus, unlike the encode figures.
    std::printf("seconds %.6f\nvocab %zu\n", seconds_since(start), vocab.size());
    return 0;
}

// Hashes both symbols in full on every lookup, which is part of the recount each merge step pays.
struct PairHash {
    size_t operator()(const std::pair<std::string, std::string>& p) const {
        std::hash<std::string> h;
        return h(p.first) ^ (h(p.second) << 1);
    }
};

// Counts the symbols of distinct words, each word once however often it occurs: {"a b": 5, "c": 2}
// gives 3.
uint64_t count_symbols(const SymbolTable& table) {
    uint64_t symbols = 0;
    for (const auto& entry : table) symbols += entry.first.size();
    return symbols;
}

// One step: recount every adjacent pair of every distinct word, take the first pair of
// the highest count, and rewrite every key into a new table. Returns false when no pair is left.
bool merge_step(SymbolTable& table) {
    std::unordered_map<std::pair<std::string, std::string>, uint64_t, PairHash> pairs;
    pairs.max_load_factor(1.0);
    for (const auto& entry : table) {
        const Symbols& s = entry.first;
        // Each adjacent pair adds its word's count, so a word seen 5 times that holds (a,b) twice
        // contributes 10 to that pair.
        for (size_t j = 1; j < s.size(); ++j) pairs[{s[j - 1], s[j]}] += entry.second;
    }
    if (pairs.empty()) return false;
    std::pair<std::string, std::string> best;
    uint64_t best_count = 0;
    // Strict > keeps, among equal counts, the pair met first in the hash table's iteration order.
    for (const auto& entry : pairs)
        if (entry.second > best_count) {
            best = entry.first;
            best_count = entry.second;
        }
    const std::string merged = best.first + best.second;
    SymbolTable rewritten;
    for (const auto& entry : table) {
        const Symbols& s = entry.first;
        Symbols key;
        // The scan runs left to right without overlap: merging (a,a) in "a a a" gives "aa a",
        // since j skips both halves of a match.
        for (size_t j = 0; j < s.size();) {
            if (j + 1 < s.size() && s[j] == best.first && s[j + 1] == best.second) {
                key.push_back(merged);
                j += 2;
            } else {
                key.push_back(s[j]);
                j += 1;
            }
        }
        rewritten[key] = entry.second;
    }
    // Replaces the whole table at once; the old keys are released when rewritten goes out of
    // scope.
    table.swap(rewritten);
    return true;
}

int run_steps(SymbolTable& table, uint64_t steps) {
    // Printed before any step, so these figures describe the starting split.
    std::printf("words %zu\nsymbols %llu\n", table.size(), (unsigned long long)count_symbols(table));
    std::vector<double> times;
    for (uint64_t i = 0; i < steps; ++i) {
        auto start = Clock::now();
        bool merged = merge_step(table);
        // The time of a step that finds no pair is also recorded before the loop stops, so
        // step_seconds can hold fewer than STEPS figures, the last being that empty recount.
        times.push_back(seconds_since(start));
        if (!merged) break;
    }
    std::printf("step_seconds");
    for (double t : times) std::printf(" %.6f", t);
    std::printf("\n");
    return 0;
}

int run_train_bpe(const char* corpus, uint64_t steps) {
    auto start = Clock::now();
    std::ifstream in(corpus, std::ios::binary);
    SymbolTable table;
    std::string line;
    uint64_t lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        for (const std::string& word : split_words(line)) {
            Symbols symbols;
            // Each byte becomes its own symbol, so a multibyte character starts as several
            // symbols.
            for (char c : word) symbols.push_back(std::string(1, c));
            // Equal words share one key, and their count grows.
            table[symbols]++;
        }
    }
    std::vector<std::string> vocab;
    std::unordered_map<std::string, int32_t> index;
    for (const auto& entry : table)
        for (const std::string& symbol : entry.first)
            if (!index.count(symbol)) {
                index[symbol] = int32_t(vocab.size());
                vocab.push_back(symbol);
            }
    // count_seconds covers reading, splitting, the byte split and the index of distinct bytes; the
    // merge steps are timed separately in run_steps.
    std::printf("count_seconds %.6f\nlines %llu\n", seconds_since(start), (unsigned long long)lines);
    return run_steps(table, steps);
}

int run_merge_steps(const char* table_path, uint64_t steps) {
    std::ifstream in(table_path, std::ios::binary);
    SymbolTable table;
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        // Lines without a tab are skipped.
        if (tab == std::string::npos) continue;
        uint64_t count = std::stoull(line.substr(0, tab));
        Symbols symbols;
        std::string rest = line.substr(tab + 1);
        size_t begin = 0;
        // The <= lets the symbol ending at the last byte be taken, and end > begin drops empty
        // symbols, so "a  b" gives a and b.
        while (begin <= rest.size()) {
            size_t end = rest.find(' ', begin);
            if (end == std::string::npos) end = rest.size();
            if (end > begin) symbols.push_back(rest.substr(begin, end - begin));
            begin = end + 1;
        }
        // Lines with the same symbols add their counts into one key.
        table[symbols] += count;
    }
    return run_steps(table, steps);
}

}  // namespace

int main(int argc, char** argv) {
    // Every command needs at least two arguments after its name.
    if (argc < 4) {
        std::fprintf(stderr, "usage: see the comment at the top of plain_rules.cpp\n");
        return 2;
    }
    std::string command = argv[1];
    // Only the encode commands read this fifth argument; the train and merge commands ignore it.
    bool lines = argc > 4 && std::string(argv[4]) == "lines";
    if (command == "encode-bpe") return run_encode(true, argv[2], argv[3], lines);
    if (command == "encode-word") return run_encode(false, argv[2], argv[3], lines);
    if (command == "train-word") return run_train_word(argv[2], std::stoull(argv[3]));
    if (command == "train-bpe") return run_train_bpe(argv[2], std::stoull(argv[3]));
    if (command == "merge-steps") return run_merge_steps(argv[2], std::stoull(argv[3]));
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
}
