// A client for the signed-peer tests: sends one status request to the service named by
// argv[1] and prints the reply's JSON, or "no reply". Replies count only from a validly
// signed helper, as in the real client.

#include <cstdio>

#include "ipc/DisplayHelperClient.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: qvd-signing-client SERVICE\n", stderr);
        return 2;
    }
    DisplayHelperClient client(argv[1], 2.0, 5.0);
    const auto response = client.queryStatus();
    std::puts(response ? response->toJSON().c_str() : "no reply");
    return response ? 0 : 1;
}
