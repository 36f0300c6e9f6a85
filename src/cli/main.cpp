// quorvel: the command-line program. Picks the subcommand, and turns every
// way a command can end into one line on stderr and an exit status.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/interrupt.hpp"
#include "cli/options.hpp"
#include "common/quoted.hpp"

namespace {

// Printed to stderr as a usage error when no command is given, and to stdout with status 0 when
// help is asked for.
constexpr const char* kHelp = R"(usage: quorvel COMMAND [options]

Trains vocabularies on whole corpora and encodes corpora to token ids, on
every processor, with exactly the results of the quorvel Python module.

commands:
  train    learn a vocabulary file from corpora (or from count files)
  count    count the words and lines of corpora into a count file; merge count files
  encode   encode every line of a corpus to ids: text, .npy or raw binary
  decode   decode ids back to text

`quorvel COMMAND --help` describes each; `quorvel --version` gives the
version. Outputs appear only when complete: a failure or Ctrl-C leaves no
partial file behind.
)";

using namespace quorvel::cli;
using quorvel::quoted_cut;

// Many count files may be merged at once; let the process open as many files
// as its hard limit allows.
void raise_open_file_limit() {
    // The soft limit is raised only when it is below the hard one; a failing getrlimit or
    // setrlimit is ignored, and the command then works within the limit it already had.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The message passes through escaped_controls before the newline is added, so it ends as one line,
// and the whole line goes out in a single fwrite.
void report(const std::string& message) {
    const std::string line = "quorvel: " + quorvel::escaped_controls(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

constexpr std::string_view kCommands[] = {"train", "count", "encode", "decode"};

// Checked in order: the four commands, then anything starting with '-' (an option written before
// the command), and only then a suggestion, so "--threads" is never offered a command name.
int run_command(std::string_view command, std::span<const char* const> rest) {
    if (command == "train") return run_train(rest);
    if (command == "count") return run_count(rest);
    if (command == "encode") return run_encode(rest);
    if (command == "decode") return run_decode(rest);
    if (!command.empty() && command[0] == '-') {
        throw UsageError("unknown option " + quoted_cut(command) + " (a command comes first: train, count, encode "
                         "or decode)", "");
    }
    // For example, "trian" is one swap from "train", which closest_word accepts, so the message
    // asks "did you mean train?".
    const std::string_view meant = closest_word(command, kCommands);
    const std::string hint =
        meant.empty() ? " (train, count, encode or decode)" : " (did you mean " + std::string(meant) + "?)";
    throw UsageError("unknown command " + quoted_cut(command) + hint, "");
}

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kHelp, stderr);
        return kStatusUsage;
    }
    const std::string_view command = argv[1];
    // argc is at least 2 here, so the span from argv[2] has argc - 2 entries and is empty for
    // "quorvel train".
    const std::span<const char* const> rest(const_cast<const char* const*>(argv) + 2, argc - 2);
    // "quorvel help train" is "quorvel train --help".
    if (command == "help" && argc > 2) {
        // Static, so the span run_command keeps refers to storage that outlives the call; any
        // arguments after the command name are ignored.
        static const char* const asking_help[] = {"--help"};
        return run_command(argv[2], asking_help);
    }
    // A bare "help" reaches this point only because "help" followed by a command was handled
    // above.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (command == "--version" || command == "-V") {
        std::fputs("quorvel " QUORVEL_VERSION "\n", stdout);
        return 0;
    }
    return run_command(command, rest);
}

}  // namespace

int main(int argc, char** argv) {
    // A write beyond the file size limit then fails with EFBIG, which the
    // command reports and cleans up after, instead of killing the process.
    ::signal(SIGXFSZ, SIG_IGN);
    install_interrupt_handlers();
    raise_open_file_limit();
    try {
        const int status = run(argc, argv);
        // Flushed here so that a failed write to stdout (a full disk, a closed pipe) is reported
        // and changes the status, instead of being lost at exit.
        if (std::fflush(stdout) != 0) {
            report(std::string("cannot write standard output: ") + std::strerror(errno));
            return kStatusFailure;
        }
        return status;
    } catch (const Interrupted& stop) {
        // 128 plus the signal number, the shell's status for a process ended by a signal: SIGINT
        // (2) gives 130.
        return 128 + stop.signal;
    } catch (const UsageError& error) {
        // An error not tied to a command points to the program's own help.
        const std::string help = error.command.empty() ? "quorvel --help" : "quorvel " + error.command + " --help";
        report(std::string(error.what()) + " (see '" + help + "')");
        return error.status;
    } catch (const CommandError& error) {
        report(error.what());
        return error.status;
    } catch (const quorvel::FileError& error) {
        report(describe(error));
        return kStatusFailure;
    } catch (const std::bad_alloc&) {
        report("out of memory");
        return kStatusFailure;
    } catch (const std::exception& error) {
        report(error.what());
        return kStatusFailure;
    }
}
