// quorvel count: a corpus's word counts and line count as a count file, or
// count files merged into one.
#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress.hpp"
#include "training/corpus_reader.hpp"
#include "training/count_file.hpp"

namespace quorvel::cli {

namespace {

constexpr CommandHelp kHelp{
    R"(usage: quorvel count CORPUS... -o COUNTS [options]
       quorvel count --merge COUNTS... -o TOTAL [options])",
    R"(Counts the words and lines of corpora and writes them as a count file, which
`quorvel train --counts` trains from exactly as from the corpora themselves.
Counting is associative: count files of a corpus's parts, merged with
--merge, equal the count file of the whole.

Several corpus files count as their contents one after the other, with a line
feed added after each non-empty file that does not end with one, so the line
counts of the files add up. "-" reads standard input.

The count file is text: the line "quorvel-counts 1", the line "lines N", one
line "WORD COUNT" per distinct word in byte order, and the line "end". Words
never hold a space, tab, line feed, vertical tab, form feed or carriage
return, so they are written as they are.)",
    ""};

constexpr OptionSpec kMerge{"merge", 0, "", "the arguments are count files, merged into one"};
constexpr OptionSpec kOutput = output_option("COUNTS", "the count file to write");
constexpr OptionSpec kThreads = threads_option("threads counting the corpus (0, the default: every processor)");
constexpr const OptionSpec* kSpecs[] = {&kMerge, &kOutput, &kThreads, &kBlockSizeOption, &kQuietOption};

}  // namespace

int run_count(std::span<const char* const> arguments) {
    const Options options("count", arguments, kSpecs);
    if (show_help(options, kHelp, kSpecs)) return 0;
    const std::vector<std::string>& inputs = options.positionals();
    const bool merge = options.has(kMerge);
    if (inputs.empty()) options.refuse(merge ? "no count file given" : "no corpus given");
    const std::string output_path = options.required(kOutput);
    const training::CountOptions counting = count_options_of(options, kThreads);
    Progress progress(options.has(kQuietOption));
    std::unique_ptr<OutputFile> output;

    if (merge) {
        training::CountFileMerge counts(inputs, interrupt_check());
        output = open_output(output_path);
        progress.start_phase("merging");
        training::write_count_header(*output, counts.lines());
        const auto write_entry = [&](std::string_view word, uint64_t count) {
            training::write_count_entry(*output, word, count);
        };
        counts.for_each(write_entry, [&](uint64_t) { progress.tick(); });
        training::write_count_end(*output);
    } else {
        const auto open = [&] { output = open_output(output_path); };
        const training::CorpusCounts counted = count_with_progress(inputs, counting, progress, open);
        progress.start_phase("writing");
        training::write_count_file(*output, counted.lines, counted.words);
    }
    output->commit();
    return 0;
}

}  // namespace quorvel::cli
