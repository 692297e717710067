/*
 * Writes one line naming the failed check, then aborts.
 */
#include "platform/Check.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void checkFailed(const char* file, int line, const char* condition, const char* message) {
    std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", file, line, message, condition);
    // abort() need not flush open streams.
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform
