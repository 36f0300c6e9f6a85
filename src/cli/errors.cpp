/*
 * Builds the one-line message for a file failure from its operation, its path and the system's
 * text for its error number.
 */
#include "cli/errors.hpp"

#include <cstring>

namespace quorvel::cli {

std::string describe(const FileError& error) {
    // A path of "-" is named as standard input.
    const std::string path = error.path() == "-" ? "standard input" : error.path();
    return "cannot " + std::string(error.operation()) + " " + path + ": " + std::strerror(error.error());
}

}  // namespace quorvel::cli
