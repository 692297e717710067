#include "platform/linux/dbus/GLibSanitizerSettings.h"

#if defined(__SANITIZE_THREAD__)
#define QVD_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVD_THREAD_SANITIZER 1
#endif
#endif

#if defined(QVD_THREAD_SANITIZER)
// GLib's own threads (its D-Bus worker and thread pool) hand memory to each other through
// futexes ThreadSanitizer cannot see, so its allocator calls from inside GLib look racy.
// Our code is still checked; only the calls GLib makes itself are left out.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n";
}
#endif

namespace platform {

void keepGLibSanitizerSettings() {}

}  // namespace platform
