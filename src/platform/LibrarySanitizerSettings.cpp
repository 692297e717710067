#include "platform/LibrarySanitizerSettings.h"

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
// libX11 1.8.4 releases a connection's lock in its I/O error path, and the call that met the
// lost connection releases it again on its way out: harmless here, since each connection is
// used by one thread at a time, but reported as the misuse it is. Our code is still checked;
// only what these libraries do themselves is left out.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "mutex:libX11.so.6\n"
           "mutex:libXrandr.so.2\n";
}
#endif

namespace platform {

void keepLibrarySanitizerSettings() {}

}  // namespace platform
