/*
 * Starts from the full signal set, takes out the faults and abort, and blocks the rest; threads
 * created later by the caller inherit the mask.
 */
#include "platform/linux/dispatch/WorkerSignals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace platform {

void blockAsyncSignalsOnThisThread() {
    sigset_t set;
    sigfillset(&set);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS}) {
        sigdelset(&set, fault);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace platform
