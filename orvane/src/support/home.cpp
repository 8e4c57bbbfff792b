/*
 * Forwards to the environment header, so both give the same answer.
 */
#include "support/home.hpp"

#include "support/environment.hpp"

namespace orvane::support {

std::optional<std::filesystem::path> home_dir() {
    return environment::home();
}

}  // namespace orvane::support
