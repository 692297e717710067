#include "platform/linux/desktop/XdgUserDefaults.h"

#include <unistd.h>

namespace platform {

void XdgUserDefaults::removePersistentDomainForName(std::string_view domainName) {
    if (!store_ || domainName != bundleIdentifier_)
        return;
    const std::string file = store_->path();
    store_->removePersistentDomain();
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return;
    const std::string folder = file.substr(0, slash);
    // Only our own folder, and only when empty (rmdir refuses otherwise).
    if (folder.ends_with("/" + bundleIdentifier_))
        ::rmdir(folder.c_str());
}

}  // namespace platform
