// quorvel encode: every line of the input encoded as encode_as_ids encodes
// it, on threads, written in input order as text ids or a flat array.
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "common/block_pipeline.hpp"
#include "common/fixed_texts.hpp"
#include "model/id_formats.hpp"

namespace quorvel::cli {

namespace {

constexpr CommandHelp kHelp{
    R"(usage: quorvel encode -m VOCAB --mode word|bpe [INPUT...|-] -o OUT [options])",
    R"(Encodes every line of the input (the line feed not included) exactly as
TokenizerModel.encode_as_ids encodes it, with the vocabulary file VOCAB in the
given mode. Without INPUT, or with "-", reads standard input. Several inputs
encode as their contents one after the other, with a line feed added after
each non-empty input that does not end with one.

formats (--format; without it, OUT's name tells: .npy, .bin, otherwise ids):
  ids   text: one line of space-separated ids per input line
  npy   one flat array of every line's ids, for numpy.load(OUT, mmap_mode="r")
  bin   the same array as raw little-endian values)",
    "Output is the same for every thread count."};

constexpr OptionSpec kMode = mode_option("word: whole words, looked up; bpe: greedy longest matches");
constexpr OptionSpec kOutput = output_option("OUT", "the file to write (\"-\": standard output, not for npy)");
constexpr OptionSpec kDtype{"dtype", 0, "TYPE",
                            "uint16, uint32 or int32 (default) for npy and bin; refused when it cannot hold every "
                            "id the vocabulary gives"};
constexpr OptionSpec kEos{"eos", 0, "", "the id of \"<eos>\" after each line"};
constexpr OptionSpec kThreads = threads_option("threads encoding (0, the default: every processor)");
constexpr const OptionSpec* kSpecs[] = {&kModelOption, &kMode, &kOutput, &kFormatOption, &kDtype,
                                        &kEos, &kThreads, &kBlockSizeOption, &kQuietOption};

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

// Refuses a --dtype that cannot hold every id the vocabulary gives.
void check_dtype(const Options& options, const Vocabulary& vocabulary, const std::string& path, IdType type) {
    if (vocabulary.size() > id_type_max(type) + 1) {
        options.refuse("--dtype " + std::string(id_type_name(type)) + " holds ids up to " +
                       std::to_string(id_type_max(type)) + ", but " + path + " has " +
                       std::to_string(vocabulary.size()) + " entries");
    }
    if (!id_type_signed(type) && can_give_unknown(vocabulary)) {
        options.refuse(path + " has no entry \"" + std::string(kUnkToken) +
                       "\", so unknown text encodes as -1, which --dtype " + std::string(id_type_name(type)) +
                       " cannot hold (int32 can)");
    }
}

}  // namespace

int run_encode(std::span<const char* const> arguments) {
    const Options options("encode", arguments, kSpecs);
    if (show_help(options, kHelp, kSpecs)) return 0;
    const std::string output_path = options.value(kOutput);
    const IdOptions job = id_options_of(options, {kMode, kDtype, kEos}, id_format_of_name(output_path));
    const IdFormat format = job.format;
    const IdType type = job.type;
    options.required(kOutput);
    const unsigned threads = thread_count(options, kThreads);
    std::vector<std::string> inputs = options.positionals();
    if (inputs.empty()) inputs.push_back("-");
    std::vector<std::string> read_files = inputs;
    read_files.push_back(job.vocabulary_path);
    refuse_output_among_inputs(options, output_path, read_files);

    const auto vocabulary = load_vocabulary(options, job);
    if (format != IdFormat::kIds) check_dtype(options, *vocabulary, job.vocabulary_path, type);
    // A large BPE vocabulary takes a while to index: built here, a Ctrl-C stops it.
    vocabulary->prepare_encoding(interrupt_check());
    InputBlocks input(inputs, block_size(options), BlockEnds::line_feeds(), interrupt_check());
    const auto output = open_output(output_path);
    if (format == IdFormat::kNpy && !output->can_write_at()) {
        options.refuse("--format npy writes the array's length last, so -o must name a file");
    }

    // Each worker encodes its block's lines (without their line feeds) into
    // its own ids, then into the block's result in the output's format.
    std::vector<std::vector<int32_t>> worker_ids(threads);
    BlockJobs jobs;
    jobs.work = [&](std::string_view text, std::string& result, unsigned worker) {
        std::vector<int32_t>& ids = worker_ids[worker];
        ids.clear();
        if (format != IdFormat::kIds) ids.reserve(text.size() / 2 + 1);
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            if (format == IdFormat::kIds) ids.clear();
            vocabulary->encode_ids(text.substr(start, end - start), ids);
            if (job.eos) ids.push_back(vocabulary->eos_id);
            if (format == IdFormat::kIds) append_id_line(ids, result);
            start = end + 1;
        }
        if (format != IdFormat::kIds) append_ids(ids.data(), ids.size(), type, result);
    };
    uint64_t values = 0;          // ids written to an array so far
    uint64_t encoded_bytes = 0;   // input bytes whose ids are written
    Progress progress(options.has(kQuietOption));
    progress.start_bytes("encoding", input.total_bytes());
    jobs.write = [&](std::string_view result, uint64_t input_bytes) {
        output->write(result);
        values += result.size() / id_type_width(type);
        progress.update(encoded_bytes += input_bytes);
    };
    if (format == IdFormat::kNpy) output->write(npy_header(type, 0));
    run_blocks(input, threads, jobs, interrupt_check());

    progress.start_phase("writing");
    if (format == IdFormat::kNpy) output->write_at(0, npy_header(type, values));
    output->commit();
    return 0;
}

}  // namespace quorvel::cli
