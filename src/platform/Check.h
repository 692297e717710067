#pragma once

// QVD_CHECK(condition, message): an invariant whose breach leaves no safe way on. Prints
// where and why on standard error, then aborts, so a failed check is never silent.

namespace platform {

[[noreturn]] void checkFailed(const char* file, int line, const char* condition, const char* message);

}  // namespace platform

#define QVD_CHECK(condition, message)                                        \
    do {                                                                     \
        if (!(condition)) {                                                  \
            ::platform::checkFailed(__FILE__, __LINE__, #condition, message); \
        }                                                                    \
    } while (false)
