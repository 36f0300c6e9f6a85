// quorvel count: a corpus's word counts and line count as a count file, or
// count files merged into one.
#include <cstdio>

#include "cli/commands.hpp"
#include "cli/count_file.hpp"
#include "cli/input.hpp"
#include "cli/output.hpp"

namespace quorvel::cli {

namespace {

constexpr const char* kHelp = R"(usage: quorvel count CORPUS... -o COUNTS [options]
       quorvel count --merge COUNTS... -o TOTAL [options]

Counts the words and lines of corpora and writes them as a count file, which
`quorvel train --counts` trains from exactly as from the corpora themselves.
Counting is associative: count files of a corpus's parts, merged with
--merge, equal the count file of the whole.

Several corpus files count as their contents one after the other, with a line
feed added after each non-empty file that does not end with one, so the line
counts of the files add up. "-" reads standard input.

The count file is text: the line "quorvel-counts 1", the line "lines N", one
line "WORD COUNT" per distinct word in byte order, and the line "end". Words
never hold a space, tab, line feed, vertical tab, form feed or carriage
return, so they are written as they are.

options:
  --merge              the arguments are count files, merged into one
  -o, --output COUNTS  the count file to write
  -t, --threads N      threads counting the corpus (default: every processor)
  --block-size BYTES   input each thread takes at a time (default 2 MiB)
  -q, --quiet          no progress line
  -h, --help           this help
)";

constexpr OptionSpec kSpecs[] = {
    {"merge", 0, false}, kOutputOption, kThreadsOption, kBlockSizeOption, kQuietOption,
};

}  // namespace

int run_count(std::span<const char* const> arguments) {
    const Options options("count", arguments, kSpecs);
    if (options.help()) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    const std::vector<std::string>& inputs = options.positionals();
    const bool merge = options.has("merge");
    if (inputs.empty()) options.refuse(merge ? "no count file given" : "no corpus given");
    const std::string output_path = options.required("output");
    const unsigned threads = thread_count(options);
    const std::size_t block = block_size(options);

    Progress progress(options.has("quiet"));
    if (merge) {
        CountFileMerge counts(inputs);
        OutputFile output(output_path);
        progress.start_phase("merging");
        write_count_header(output, counts.lines());
        counts.for_each([&](std::string_view word, uint64_t count) { write_count_entry(output, word, count); },
                        [&](uint64_t) { progress.tick(); });
        write_count_end(output);
        output.commit();
        return 0;
    }
    check_inputs(inputs);
    OutputFile output(output_path);
    const CorpusCount counted = count_corpora(inputs, threads, block, progress);
    progress.start_phase("writing");
    write_count_file(output, counted.lines, counted.words);
    output.commit();
    return 0;
}

}  // namespace quorvel::cli
