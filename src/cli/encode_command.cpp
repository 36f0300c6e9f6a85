// quorvel encode: every line of the input encoded as encode_as_ids encodes
// it, on threads, written in input order as text ids or a flat array.
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/id_formats.hpp"
#include "cli/input.hpp"
#include "cli/output.hpp"
#include "cli/parallel_blocks.hpp"
#include "common/fixed_texts.hpp"

namespace quorvel::cli {

namespace {

constexpr const char* kHelp = R"(usage: quorvel encode -m VOCAB --mode word|bpe [INPUT...|-] -o OUT [options]

Encodes every line of the input (the line feed not included) exactly as
TokenizerModel.encode_as_ids encodes it, with the vocabulary file VOCAB in the
given mode. Without INPUT, or with "-", reads standard input. Several inputs
encode as their contents one after the other, with a line feed added after
each non-empty input that does not end with one.

formats (--format):
  ids   text: one line of space-separated ids per input line (the default)
  npy   one flat array of every line's ids, for numpy.load(OUT, mmap_mode="r")
  bin   the same array as raw little-endian values

options:
  -m, --model VOCAB    the vocabulary file
  --mode word|bpe      word: whole words, looked up; bpe: greedy longest matches
  -o, --output OUT     the file to write ("-": standard output, not for npy)
  --format FORMAT      ids, npy or bin
  --dtype TYPE         uint16, uint32 or int32 (default) for npy and bin;
                       refused when it cannot hold every id the vocabulary gives
  --eos                the id of "<eos>" after each line
  -t, --threads N      threads encoding (default: every processor)
  --block-size BYTES   input each thread takes at a time (default 2 MiB)
  -q, --quiet          no progress line
  -h, --help           this help

Output is the same for every thread count.
)";

constexpr OptionSpec kSpecs[] = {
    {"model", 'm', true}, kModeOption,  kOutputOption,   {"format", 0, true}, {"dtype", 0, true},
    {"eos", 0, false},    kThreadsOption, kBlockSizeOption, kQuietOption,
};

// Whether encoding with `vocabulary` can give -1: a vocabulary without
// "<unk>" gives it for a word it lacks (WORD), or for a byte that begins no
// entry (BPE; a line never holds a line feed, so that byte does not count).
bool can_give_unknown(const Vocabulary& vocabulary) {
    if (vocabulary.unk_id >= 0) return false;
    if (vocabulary.mode == TokenizerMode::WORD) return true;
    for (int byte = 0; byte < 256; ++byte) {
        if (byte != '\n' && vocabulary.find(std::string(1, static_cast<char>(byte))) < 0) return true;
    }
    return false;
}

// Appends `ids` in decimal, one space apart, and a line feed.
void append_id_line(const std::vector<int32_t>& ids, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + ids.size() * 12 + 1);  // "-2147483648" and a space at most
    char* at = out.data() + start;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) *at++ = ' ';
        at = std::to_chars(at, at + 11, ids[i]).ptr;
    }
    *at++ = '\n';
    out.resize(static_cast<std::size_t>(at - out.data()));
}

}  // namespace

int run_encode(std::span<const char* const> arguments) {
    const Options options("encode", arguments, kSpecs);
    if (options.help()) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    const std::string vocabulary_path = options.required("model");
    const TokenizerMode mode = mode_of(options);
    const std::string output_path = options.required("output");
    const IdFormat format = id_format_of(options);
    const IdType type = id_type_of(options);
    const bool eos = options.has("eos");
    const unsigned threads = thread_count(options);
    const std::size_t block = block_size(options);
    std::vector<std::string> inputs = options.positionals();
    if (inputs.empty()) inputs.push_back("-");

    const auto vocabulary = load_vocabulary(vocabulary_path, mode);
    if (eos && vocabulary->eos_id < 0) {
        options.refuse("--eos needs an entry \"" + std::string(kEosToken) + "\", and " + vocabulary_path +
                       " has none");
    }
    if (format != IdFormat::kIds) {
        if (vocabulary->size() > id_type_max(type) + 1) {
            options.refuse("--dtype " + std::string(id_type_name(type)) + " holds ids up to " +
                           std::to_string(id_type_max(type)) + ", but " + vocabulary_path + " has " +
                           std::to_string(vocabulary->size()) + " entries");
        }
        if (!id_type_signed(type) && can_give_unknown(*vocabulary)) {
            options.refuse(vocabulary_path + " has no entry \"" + std::string(kUnkToken) +
                           "\", so unknown text encodes as -1, which --dtype " + std::string(id_type_name(type)) +
                           " cannot hold (int32 can)");
        }
    }
    const uint64_t total_bytes = check_inputs(inputs);
    OutputFile output(output_path);
    if (format == IdFormat::kNpy && !output.replaces()) {
        options.refuse("--format npy writes the array's length last, so -o must name a file");
    }

    std::vector<std::vector<int32_t>> worker_ids(threads);
    const Vocabulary& vocab = *vocabulary;
    const int32_t eos_id = vocabulary->eos_id;
    InputBlocks input(inputs, block);
    Progress progress(options.has("quiet"));
    progress.start_bytes("encoding", total_bytes);
    uint64_t values = 0;          // ids written to an array so far
    uint64_t encoded_bytes = 0;   // input bytes whose ids are written
    if (format == IdFormat::kNpy) output.write(npy_header(type, 0));

    BlockJobs jobs;
    jobs.work = [&](std::string_view text, std::string& result, unsigned worker) {
        std::vector<int32_t>& ids = worker_ids[worker];
        ids.clear();
        if (format != IdFormat::kIds) ids.reserve(text.size() / 2 + 1);
        // Every block ends with a line feed; lines are encoded without it.
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            const std::string_view line = text.substr(start, end - start);
            start = end + 1;
            if (format == IdFormat::kIds) {
                ids.clear();
                vocab.encode_ids(line, ids);
                if (eos) ids.push_back(eos_id);
                append_id_line(ids, result);
            } else {
                vocab.encode_ids(line, ids);
                if (eos) ids.push_back(eos_id);
            }
        }
        if (format != IdFormat::kIds) append_ids(ids.data(), ids.size(), type, result);
    };
    jobs.write = [&](std::string_view result, uint64_t input_bytes) {
        output.write(result);
        values += result.size() / id_type_width(type);
        progress.update(encoded_bytes += input_bytes);
    };
    run_blocks(input, threads, jobs);

    progress.start_phase("writing");
    if (format == IdFormat::kNpy) output.write_at(0, npy_header(type, values));
    output.commit();
    return 0;
}

}  // namespace quorvel::cli
