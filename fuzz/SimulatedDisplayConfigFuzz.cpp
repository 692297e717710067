// The simulated display system's configuration comes from the environment: any text must
// give a config or a one-line error, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/sim/SimulatedDisplayConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto config = platform::SimulatedDisplayConfig::parse(
        std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!config && (error.empty() || error.find('\n') != std::string::npos))
        std::abort();
    return 0;
}
