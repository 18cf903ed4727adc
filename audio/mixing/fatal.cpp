/*
 * Prints one message line to standard error, flushes it and aborts, never returning.
 */
#include "audio/mixing/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace cadro {

void fatal(std::string_view message) noexcept {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace cadro
