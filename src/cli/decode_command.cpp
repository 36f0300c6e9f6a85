// quorvel decode: ids back to text, as decode_ids decodes them; line by
// line for text ids, the whole array for npy and bin.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/interrupt.hpp"
#include "common/fixed_texts.hpp"
#include "common/input_blocks.hpp"
#include "common/posix_file.hpp"
#include "common/quoted.hpp"
#include "model/decoding.hpp"
#include "model/id_formats.hpp"

namespace quorvel::cli {

namespace {

constexpr CommandHelp kHelp{
    R"(usage: quorvel decode -m VOCAB --mode word|bpe [INPUT|-] -o OUT [options])",
    R"(Decodes ids back to text exactly as TokenizerModel.decode_ids does, with the
vocabulary file VOCAB in the given mode: each line of a text file of ids (the
ids format) becomes one line of text; an npy or bin array decodes whole.
Without INPUT, or with "-", reads standard input.

Without --format, an input that begins as an .npy file is one, whatever its
name; otherwise a name ending in .bin is bin, and anything else ids.)",
    ""};

constexpr OptionSpec kMode = mode_option("word: entries joined by spaces; bpe: joined directly");
constexpr OptionSpec kOutput = output_option("OUT", "the file to write (\"-\": standard output)");
constexpr OptionSpec kDtype{"dtype", 0, "TYPE",
                            "a bin file's values: uint16, uint32 or int32, as encode wrote them (a bin file "
                            "holds no type, so bin needs it)"};
constexpr OptionSpec kEos{"eos", 0, "",
                          "each id of \"<eos>\" ends a line, as encode --eos wrote it: a line feed takes its place "
                          "(in the ids format, one at the end of a line adds none of its own)"};
constexpr const OptionSpec* kSpecs[] = {&kModelOption, &kMode, &kOutput, &kFormatOption, &kDtype, &kEos, &kQuietOption};

constexpr std::size_t kIdsBlockSize = std::size_t{4} << 20;  // bytes of text ids read at a time
constexpr std::size_t kChunkIds = std::size_t{1} << 20;      // ids decoded at a time from an array

// Decodes ids into the output as they come, as decode_ids would decode each
// line at once; with --eos, each id of "<eos>" ends a line.
class LineWriter {
public:
    LineWriter(const Vocabulary& vocabulary, bool eos, OutputFile& output)
        : decoder_(vocabulary), eos_id_(eos ? vocabulary.eos_id : -1), output_(output) {}

    // Writes the text of `ids` on the current line, a line feed in place of
    // each "<eos>"; returns whether the last id was one.
    bool add(std::span<const int32_t> ids) {
        std::size_t piece = 0;
        for (std::size_t i = 0; i < ids.size() && eos_id_ >= 0; ++i) {
            if (ids[i] != eos_id_) continue;
            decoder_.decode(ids.subspan(piece, i - piece), text_);
            end_text();
            piece = i + 1;
        }
        decoder_.decode(ids.subspan(piece), text_);
        flush();
        return eos_id_ >= 0 && !ids.empty() && ids.back() == eos_id_;
    }
    void end_line() {
        end_text();
        flush();
    }

private:
    void end_text() {
        text_ += '\n';
        decoder_.end_text();
    }
    void flush() {
        output_.write(text_);
        text_.clear();
    }

    IdDecoder decoder_;
    int32_t eos_id_;    // -1 without --eos
    OutputFile& output_;
    std::string text_;  // decoded, not yet written
};

// The ids format: every line of ids is one line of text (with --eos, a line
// that ends with "<eos>" adds no line feed of its own).
void decode_id_lines(InputBlocks& input, const std::string& shown, LineWriter& writer, Progress& progress) {
    InputBlock block;
    std::vector<int32_t> ids;
    uint64_t line_number = 0;
    uint64_t bytes_read = 0;
    while (input.next(block)) {
        const std::string_view text = block.load();
        progress.update(bytes_read += block.input_bytes());
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            const std::string_view bad = parse_id_line(text.substr(start, end - start), ids);
            ++line_number;
            if (!bad.empty()) {
                // A pipe is not looked at before decoding: an .npy array there is told here.
                const bool npy = line_number == 1 && begins_as_npy(text);
                fail(shown + ": line " + std::to_string(line_number) + ": " + quoted_cut(bad) +
                     " is not an id (a whole number from -2147483648 to 2147483647)" +
                     (npy ? "; the input begins as an .npy file does: give --format npy" : ""));
            }
            if (!writer.add(ids)) writer.end_line();
            start = end + 1;
        }
    }
}

// An npy or bin array from `fd`: every id in order, a line ended only by "<eos>".
void decode_array(int fd, const std::string& shown, uint64_t size, const IdOptions& job, LineWriter& writer,
                  Progress& progress) {
    const IdFormat format = job.format;
    IdType type = job.type;
    uint64_t count = 0;
    uint64_t bytes_read = 0;
    if (format == IdFormat::kNpy) {
        const NpyArray array = read_npy_header(fd, shown, size, bytes_read, interrupt_check());
        if (job.type_given && array.type != job.type) {
            fail(shown + " holds " + std::string(id_type_name(array.type)) + " values, not " +
                 std::string(id_type_name(job.type)));
        }
        type = array.type;
        count = array.count;
    }

    const std::size_t width = id_type_width(type);
    std::string bytes(kChunkIds * width, '\0');
    std::vector<int32_t> ids(kChunkIds);
    uint64_t decoded = 0;
    for (;;) {
        const ssize_t read = read_fully(fd, bytes.data(), bytes.size(), interrupt_check());
        if (read < 0) throw FileError(kCannotReadFile, shown, "read", errno);
        const auto got = static_cast<std::size_t>(read);
        if (got % width != 0) {
            fail(shown + ": its size is no whole number of " + std::string(id_type_name(type)) + " values (" +
                 std::to_string(got % width) + " byte(s) left over)");
        }
        const std::size_t n = got / width;
        if (format == IdFormat::kNpy && decoded + n > count) fail(shown + ": holds more values than its header says");
        read_ids(bytes.data(), n, type, ids.data());
        writer.add(std::span<const int32_t>(ids.data(), n));
        decoded += n;
        progress.update(bytes_read += got);
        if (got < bytes.size()) break;
    }
    if (format == IdFormat::kNpy && decoded != count) {
        fail(shown + ": cut short: its header says " + std::to_string(count) + " values, it holds " +
             std::to_string(decoded));
    }
}

}  // namespace

int run_decode(std::span<const char* const> arguments) {
    const Options options("decode", arguments, kSpecs);
    if (show_help(options, kHelp, kSpecs)) return 0;
    if (options.positionals().size() > 1) options.refuse("decode reads one input");
    const std::string input = options.positionals().empty() ? "-" : options.positionals()[0];
    const std::string shown = input == "-" ? "standard input" : input;
    // Without --format: an .npy file by its first bytes, whatever its name; else the name.
    const IdFormat guessed = input != "-" && starts_as_npy(input) ? IdFormat::kNpy : id_format_of_name(input);
    const IdOptions job = id_options_of(options, {kMode, kDtype, kEos}, guessed);
    if (job.format == IdFormat::kBin && !job.type_given) {
        options.refuse("the raw values of " + shown + " (bin) carry no type: give --dtype uint16, uint32 or int32");
    }
    const std::string output_path = options.required(kOutput);
    refuse_output_among_inputs(options, output_path, {input, job.vocabulary_path});

    // The vocabulary, then the input (opened once), then the output.
    const auto vocabulary = load_vocabulary(options, job);
    Progress progress(options.has(kQuietOption));
    if (job.format == IdFormat::kIds) {
        InputBlocks blocks({input}, kIdsBlockSize, BlockEnds::line_feeds(), interrupt_check());
        const auto output = open_output(output_path);
        LineWriter writer(*vocabulary, job.eos, *output);
        progress.start_bytes("decoding", blocks.total_bytes());
        decode_id_lines(blocks, shown, writer, progress);
        output->commit();
        return 0;
    }
    struct stat info {};
    FileDescriptor file(input == "-" ? -1 : open_for_reading(input, kImpossibleToOpenFile, interrupt_check(), &info));
    const auto output = open_output(output_path);
    LineWriter writer(*vocabulary, job.eos, *output);
    const uint64_t size = S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
    progress.start_bytes("decoding", size);
    decode_array(file.is_open() ? file.get() : STDIN_FILENO, shown, size, job, writer, progress);
    output->commit();
    return 0;
}

}  // namespace quorvel::cli
