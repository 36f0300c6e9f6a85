#include "cli/errors.hpp"

#include <cstring>

namespace quorvel::cli {

void fail_system(const std::string& action, const std::string& path, int error) {
    std::string what = "cannot ";
    what.append(action).append(" ").append(path).append(": ").append(std::strerror(error));
    fail(what);
}

}  // namespace quorvel::cli
