#include "cli/errors.hpp"

#include <cstring>

namespace quorvel::cli {

void fail_system(const std::string& action, const std::string& path, int error) {
    fail("cannot " + action + " " + path + ": " + std::strerror(error));
}

}  // namespace quorvel::cli
