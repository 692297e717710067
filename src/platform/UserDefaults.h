#pragma once

#include <string_view>

namespace platform {

// The per-user defaults system (NSUserDefaults standardUserDefaults).
class UserDefaults {
  public:
    virtual ~UserDefaults() = default;
    virtual void removePersistentDomainForName(std::string_view domainName) = 0;
    virtual bool synchronize() = 0;
};

}  // namespace platform
