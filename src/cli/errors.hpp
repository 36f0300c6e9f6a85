// How the command fails: one line on stderr and an exit status.
#pragma once

#include <stdexcept>
#include <string>

#include "common/file_error.hpp"

namespace quorvel::cli {

inline constexpr int kStatusFailure = 1;  // an input, an output or the system failed
inline constexpr int kStatusUsage = 2;    // the command line asks for something impossible

// A failure the command reports as "quorvel: <what>" and ends with `status`.
class CommandError : public std::runtime_error {
public:
    CommandError(const std::string& what, int status) : std::runtime_error(what), status(status) {}
    const int status;
};

// A bad command line; `command` names the subcommand whose help to point at.
class UsageError : public CommandError {
public:
    UsageError(const std::string& what, const std::string& command)
        : CommandError(what, kStatusUsage), command(command) {}
    const std::string command;
};

// A signal asked the command to stop; it ends with 128 + the signal's number.
class Interrupted : public std::exception {
public:
    explicit Interrupted(int signal) : signal(signal) {}
    const char* what() const noexcept override { return "interrupted"; }
    const int signal;
};

[[noreturn]] inline void fail(const std::string& what) { throw CommandError(what, kStatusFailure); }

// How the command reports a file the core could not open, read or write:
// "cannot open corpus.txt: No such file or directory" ("-" is standard input).
std::string describe(const FileError& error);

}  // namespace quorvel::cli
