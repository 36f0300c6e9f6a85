// quorvel count: a corpus's word counts and line count as a count file, or
// count files merged into one.
#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "common/progress.hpp"
#include "training/corpus_reader.hpp"
#include "training/count_file.hpp"

namespace quorvel::cli {

namespace {

// Printed by --help, together with the descriptions of kSpecs.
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
return, so they are written as they are. With --pretokenize leading_space or
superwords, the units keep their whitespace: the file starts "quorvel-counts
2", then "pretokenize RULE", and each entry is "COUNT UNIT", the unit being
the rest of the line. Count files cut by different rules are not merged.)",
    ""};

constexpr OptionSpec kMerge{"merge", 0, "", "the arguments are count files, merged into one"};
constexpr OptionSpec kOutput = output_option("COUNTS", "the count file to write");
constexpr OptionSpec kThreads = threads_option("threads counting the corpus (0, the default: every processor)");
// The options count accepts, passed both to Options and to the help.
constexpr const OptionSpec* kSpecs[] = {&kMerge,   &kOutput,          &kPretokenizeOption,
                                        &kThreads, &kBlockSizeOption, &kQuietOption};

}  // namespace

int run_count(std::span<const char* const> arguments) {
    const Options options("count", arguments, kSpecs);
    if (show_help(options, kHelp, kSpecs)) return 0;
    const std::vector<std::string>& inputs = options.positionals();
    const bool merge = options.has(kMerge);
    if (inputs.empty()) options.refuse(merge ? "no count file given" : "no corpus given");
    const std::string output_path = options.required(kOutput);
    // These checks against the inputs run before any input is read or the output is opened.
    refuse_output_among_inputs(options, output_path, inputs);
    if (!merge) refuse_count_files_as_corpora(options, inputs, "--merge");
    // An absent --pretokenize means whitespace; in merge mode refuse_other_rule compares against
    // the count files' own rule instead.
    const training::Pretokenize rule = pretokenize_of(options);
    Progress progress(options.has(kQuietOption));
    std::unique_ptr<OutputFile> output;

    if (merge) {
        // The count files are opened and their rule is checked before the output is opened.
        training::CountFileMerge counts(inputs, interrupt_check());
        refuse_other_rule(options, counts, inputs);
        output = open_output(output_path);
        progress.start_phase("merging");
        // The merged file carries the count files' shared rule and the line count the merge
        // reports.
        training::CountFileWriter writer(*output, counts.pretokenize(), counts.lines());
        counts.for_each([&](std::string_view unit, uint64_t count) { writer.entry(unit, count); },
                        [&](uint64_t) { progress.tick(); });
        writer.end();
    } else {
        // The output is opened only once every corpus is open, so a missing corpus is reported
        // first.
        const auto open = [&] { output = open_output(output_path); };
        const training::CountOptions counting = count_options_of(options, kThreads, rule);
        const training::CorpusCounts counted = count_with_progress(inputs, counting, progress, open);
        progress.start_phase("writing");
        // Writing reuses the thread count and the cancel check that counting used.
        training::write_count_file(*output, rule, counted.lines, counted.words, counting.threads, counting.cancel);
    }
    // Both paths commit only after the whole file has been written.
    output->commit();
    return 0;
}

}  // namespace quorvel::cli
