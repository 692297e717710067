// A peer for the signing tests: it only lives a bounded while (argv[1] seconds, default 30,
// at most 60) so a test can look at it through /proc, then ends. With
// QVD_SIGNING_CHILD_MAP_LATER naming a file, SIGUSR1 makes it map that file as code, as a
// process that loads a library after it was checked does.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace {

volatile sig_atomic_t mapRequested = 0;

void onMapRequest(int) {
    mapRequested = 1;
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 30;
    if (seconds < 0 || seconds > 60)
        seconds = 60;
    const char* later = std::getenv("QVD_SIGNING_CHILD_MAP_LATER");
    if (later != nullptr)
        ::signal(SIGUSR1, onMapRequest);
    for (long i = 0; i < seconds * 10; ++i) {
        if (mapRequested == 1 && later != nullptr) {
            mapRequested = 2;
            const int fd = ::open(later, O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                (void)::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
        }
        ::usleep(100000);
    }
    return 0;
}
