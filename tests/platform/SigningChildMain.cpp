// A peer for the signing tests: it only lives a bounded while (argv[1] seconds, default 30,
// at most 60) so a test can look at it through /proc, then ends.

#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
    long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 30;
    if (seconds < 0 || seconds > 60)
        seconds = 60;
    for (long i = 0; i < seconds * 10; ++i)
        ::usleep(100000);
    return 0;
}
