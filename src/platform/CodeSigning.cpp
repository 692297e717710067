/*
 * Keeps one process-wide code-signing service behind a mutex, built on first use unless one was
 * set before.
 */
#include "platform/CodeSigning.h"

#include <mutex>

#include "platform/linux/OpenSSLCodeSigning.h"

namespace platform {
namespace {

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

// Read and written only with registryMutex() held.
std::shared_ptr<CodeSigning>& installed() {
    static std::shared_ptr<CodeSigning> services;
    return services;
}

std::shared_ptr<CodeSigning> makeDefault() {
    return std::make_shared<OpenSSLCodeSigning>();
}

}  // namespace

std::shared_ptr<CodeSigning> codeSigning() {
    std::lock_guard lock(registryMutex());
    if (!installed())
        installed() = makeDefault();
    // The copy is made under the lock, so a caller's service outlives a later replacement.
    return installed();
}

void setCodeSigning(std::shared_ptr<CodeSigning> services) {
    std::lock_guard lock(registryMutex());
    installed() = services ? std::move(services) : makeDefault();
}

}  // namespace platform
