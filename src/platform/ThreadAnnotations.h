#pragma once

// Clang's thread-safety attributes; empty elsewhere. The `tsa` preset builds with
// -Wthread-safety so that what a comment used to promise is checked by the compiler.

#if defined(__clang__)
#define QVD_TSA(x) __attribute__((x))
#else
#define QVD_TSA(x)
#endif

#define QVD_CAPABILITY(name) QVD_TSA(capability(name))
#define QVD_SCOPED_CAPABILITY QVD_TSA(scoped_lockable)
#define QVD_GUARDED_BY(m) QVD_TSA(guarded_by(m))
#define QVD_PT_GUARDED_BY(m) QVD_TSA(pt_guarded_by(m))
#define QVD_REQUIRES(...) QVD_TSA(requires_capability(__VA_ARGS__))
#define QVD_EXCLUDES(...) QVD_TSA(locks_excluded(__VA_ARGS__))
#define QVD_ACQUIRE(...) QVD_TSA(acquire_capability(__VA_ARGS__))
#define QVD_RELEASE(...) QVD_TSA(release_capability(__VA_ARGS__))
#define QVD_TRY_ACQUIRE(...) QVD_TSA(try_acquire_capability(__VA_ARGS__))
#define QVD_RETURN_CAPABILITY(x) QVD_TSA(lock_returned(x))
#define QVD_ASSERT_CAPABILITY(x) QVD_TSA(assert_capability(x))
#define QVD_NO_THREAD_SAFETY_ANALYSIS QVD_TSA(no_thread_safety_analysis)
