// Signature files and requirement texts come from outside: the parsers must neither crash
// nor leak on any input.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/linux/codesign/CodeManifest.h"
#include "platform/linux/codesign/CodeRequirement.h"
#include "platform/linux/codesign/CodeSignature.h"
#include "platform/linux/codesign/OpenSSLHandles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No anchors: the chain cannot verify, but everything before and around it runs.
    static platform::X509StorePtr anchors(X509_STORE_new());
    const std::vector<unsigned char> der(data, data + size);
    (void)platform::CodeSignature::verify(der, anchors.get());
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)platform::CodeRequirement::compile(text);
    if (auto manifest = platform::CodeManifest::decode(text))
        (void)manifest->encode();
    return 0;
}
