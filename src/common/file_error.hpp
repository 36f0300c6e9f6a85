// FileError: a file the core could not open, read or write, with what a front
// end needs to say so in its own words.
//
// what() is the fixed text the module's methods have always raised ("Cannot
// open file", "Impossible to open file", ...); the path, the operation and
// the system's error number let another front end say more: the command
// prints "cannot open corpus.txt: No such file or directory", and a Python
// method may raise FileNotFoundError naming the path.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

class FileError : public std::runtime_error {
public:
    FileError(const char* message, std::string path, const char* operation, int error)
        : std::runtime_error(message), path_(std::move(path)), operation_(operation), error_(error) {}

    const std::string& path() const { return path_; }  // as the caller gave it
    const char* operation() const { return operation_; }  // "open", "read" or "write"
    int error() const { return error_; }                  // errno of the failure

private:
    std::string path_;
    const char* operation_;
    int error_;
};

}  // namespace quorvel
