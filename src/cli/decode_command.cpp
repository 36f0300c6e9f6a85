// quorvel decode: ids back to text, as decode_ids decodes them; line by
// line for text ids, the whole array for npy and bin.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/id_formats.hpp"
#include "cli/input.hpp"
#include "cli/interrupt.hpp"
#include "cli/output.hpp"
#include "common/fixed_texts.hpp"
#include "common/posix_file.hpp"

namespace quorvel::cli {

namespace {

constexpr const char* kHelp = R"(usage: quorvel decode -m VOCAB --mode word|bpe [INPUT|-] -o OUT [options]

Decodes ids back to text exactly as TokenizerModel.decode_ids does, with the
vocabulary file VOCAB in the given mode: each line of a text file of ids (the
ids format) becomes one line of text; an npy or bin array decodes whole.
Without INPUT, or with "-", reads standard input.

options:
  -m, --model VOCAB    the vocabulary file
  --mode word|bpe      word: entries joined by spaces; bpe: joined directly
  -o, --output OUT     the file to write ("-": standard output)
  --format FORMAT      ids (the default), npy or bin
  --dtype TYPE         a bin file's values: uint16, uint32 or int32 (default)
  --eos                each id of "<eos>" ends a line, as encode --eos wrote it:
                       a line feed takes its place (in the ids format, one at
                       the end of a line adds none of its own)
  -q, --quiet          no progress line
  -h, --help           this help
)";

constexpr OptionSpec kSpecs[] = {
    {"model", 'm', true}, kModeOption, kOutputOption, {"format", 0, true}, {"dtype", 0, true},
    {"eos", 0, false},    kQuietOption,
};

constexpr std::size_t kChunkIds = std::size_t{1} << 20;  // ids decoded at a time from an array

// Writes decoded ids as decode_ids joins them, piece by piece: a line may
// arrive in several pieces and still reads as if decoded at once. Every
// piece decode_ids gives is non-empty (entries are, and so is "<unk>"), so
// in WORD mode one space goes between two pieces exactly when the line
// already holds text.
class TextWriter {
public:
    TextWriter(const Vocabulary& vocabulary, OutputFile& output) : vocabulary_(vocabulary), output_(output) {}

    void ids(std::span<const int32_t> ids) {
        if (ids.empty()) return;
        if (vocabulary_.mode == TokenizerMode::WORD && line_has_text_) output_.write(" ");
        output_.write(vocabulary_.decode_ids(ids));
        line_has_text_ = true;
    }
    void end_line() {
        output_.write("\n");
        line_has_text_ = false;
    }

private:
    const Vocabulary& vocabulary_;
    OutputFile& output_;
    bool line_has_text_ = false;
};

// Reads exactly `size` bytes unless the input ends first; returns the bytes read.
std::size_t read_fully(int fd, const std::string& path, char* into, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        check_interrupted();
        const ssize_t got = ::read(fd, into + filled, size - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_system("read", path, errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

// Parses one line of text ids; fails naming the line and the word at fault.
void parse_id_line(std::string_view line, const std::string& path, uint64_t line_number,
                   std::vector<int32_t>& ids) {
    ids.clear();
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
        if (at == line.size()) return;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
        int32_t id = 0;
        const auto [stop, error] = std::from_chars(line.data() + at, line.data() + end, id);
        if (error != std::errc() || stop != line.data() + end) {
            fail(path + ": line " + std::to_string(line_number) + ": '" + std::string(line.substr(at, end - at)) +
                 "' is not an id (a whole number from -2147483648 to 2147483647)");
        }
        ids.push_back(id);
        at = end;
    }
}

void decode_id_lines(const std::string& input, bool eos, int32_t eos_id, TextWriter& writer, Progress& progress) {
    const std::string shown = input == "-" ? "standard input" : input;
    InputBlocks blocks({input}, std::size_t{4} << 20);
    InputBlock block;
    std::vector<int32_t> ids;
    uint64_t line_number = 0;
    uint64_t bytes_read = 0;
    while (blocks.next(block)) {
        const std::string_view text = block.load();
        progress.update(bytes_read += block.input_bytes());
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            parse_id_line(text.substr(start, end - start), shown, ++line_number, ids);
            start = end + 1;
            std::size_t piece = 0;
            if (eos) {
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    if (ids[i] != eos_id) continue;
                    writer.ids(std::span(ids).subspan(piece, i - piece));
                    writer.end_line();
                    piece = i + 1;
                }
            }
            // The line's own end, unless an <eos> just ended it.
            if (piece == 0 || piece < ids.size()) {
                writer.ids(std::span(ids).subspan(piece));
                writer.end_line();
            }
        }
    }
}

void decode_array(const std::string& input, IdFormat format, IdType bin_type, bool dtype_given, bool eos,
                  int32_t eos_id, TextWriter& writer, Progress& progress) {
    const std::string shown = input == "-" ? "standard input" : input;
    int fd = STDIN_FILENO;
    std::unique_ptr<FileDescriptor> file;
    if (input != "-") {
        file = std::make_unique<FileDescriptor>(open_file(input, O_RDONLY));
        if (!file->is_open()) fail_system("open", input, errno);
        fd = file->get();
    }
    IdType type = bin_type;
    uint64_t count = 0;
    bool count_known = false;
    uint64_t bytes_read = 0;
    if (format == IdFormat::kNpy) {
        char start[kNpyStartSize + 4];
        std::size_t length_size = 0;
        const std::size_t got = read_fully(fd, shown, start, kNpyStartSize);
        if (got < kNpyStartSize || !npy_header_length_size(std::string_view(start, got), length_size)) {
            fail(shown + ": not an .npy file of a version this reads (1.0, 2.0 or 3.0)");
        }
        if (read_fully(fd, shown, start + kNpyStartSize, length_size) < length_size) {
            fail(shown + ": its .npy header is cut short");
        }
        std::size_t header_length = 0;
        for (std::size_t i = length_size; i-- > 0;) {
            header_length = header_length << 8 | static_cast<unsigned char>(start[kNpyStartSize + i]);
        }
        std::string header(header_length, '\0');
        if (read_fully(fd, shown, header.data(), header_length) < header_length) {
            fail(shown + ": its .npy header is cut short");
        }
        NpyArray array{};
        std::string why;
        if (!parse_npy_header(header, array, why)) fail(shown + ": " + why);
        if (dtype_given && array.type != bin_type) {
            fail(shown + " holds " + std::string(id_type_name(array.type)) + " values, not " +
                 std::string(id_type_name(bin_type)));
        }
        type = array.type;
        count = array.count;
        count_known = true;
        bytes_read = kNpyStartSize + length_size + header_length;
    }

    const std::size_t width = id_type_width(type);
    std::string bytes(kChunkIds * width, '\0');
    std::vector<int32_t> ids(kChunkIds);
    uint64_t decoded = 0;
    for (;;) {
        const std::size_t got = read_fully(fd, shown, bytes.data(), bytes.size());
        bytes_read += got;
        progress.update(bytes_read);
        const std::size_t n = got / width;
        if (got % width != 0) {
            fail(shown + ": its size is no whole number of " + std::string(id_type_name(type)) + " values (" +
                 std::to_string(got % width) + " byte(s) left over)");
        }
        if (count_known && decoded + n > count) fail(shown + ": holds more values than its header says");
        read_ids(bytes.data(), n, type, ids.data());
        std::span<const int32_t> chunk(ids.data(), n);
        if (eos) {
            std::size_t piece = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (chunk[i] != eos_id) continue;
                writer.ids(chunk.subspan(piece, i - piece));
                writer.end_line();
                piece = i + 1;
            }
            writer.ids(chunk.subspan(piece));
        } else {
            writer.ids(chunk);
        }
        decoded += n;
        if (got < bytes.size()) break;
    }
    if (count_known && decoded != count) {
        fail(shown + ": cut short: its header says " + std::to_string(count) + " values, it holds " +
             std::to_string(decoded));
    }
}

}  // namespace

int run_decode(std::span<const char* const> arguments) {
    const Options options("decode", arguments, kSpecs);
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
    if (options.positionals().size() > 1) options.refuse("decode reads one input");
    const std::string input = options.positionals().empty() ? "-" : options.positionals()[0];

    const auto vocabulary = load_vocabulary(vocabulary_path, mode);
    if (eos && vocabulary->eos_id < 0) {
        options.refuse("--eos needs an entry \"" + std::string(kEosToken) + "\", and " + vocabulary_path +
                       " has none");
    }
    const uint64_t total_bytes = check_inputs({input});
    OutputFile output(output_path);
    TextWriter writer(*vocabulary, output);
    Progress progress(options.has("quiet"));
    progress.start_bytes("decoding", total_bytes);
    if (format == IdFormat::kIds) {
        decode_id_lines(input, eos, vocabulary->eos_id, writer, progress);
    } else {
        decode_array(input, format, type, options.has("dtype"), eos, vocabulary->eos_id, writer, progress);
    }
    output.commit();
    return 0;
}

}  // namespace quorvel::cli
