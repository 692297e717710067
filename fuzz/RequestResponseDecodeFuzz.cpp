// Request and Response reading on arbitrary text, and the round trip of whatever reads:
// written back and read again, it must be the same record.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc/DisplayHelperIPC.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = DisplayHelperIPC::Request::fromJSON(text)) {
        auto again = DisplayHelperIPC::Request::fromJSON(request->toJSON());
        if (!again || !(*again == *request))
            std::abort();
    }
    if (auto response = DisplayHelperIPC::Response::fromJSON(text)) {
        auto again = DisplayHelperIPC::Response::fromJSON(response->toJSON());
        if (!again || !(*again == *response))
            std::abort();
    }
    return 0;
}
