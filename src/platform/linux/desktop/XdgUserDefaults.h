#pragma once

#include <memory>
#include <string>

#include "platform/PreferenceStore.h"
#include "platform/UserDefaults.h"

namespace platform {

// The user-defaults domain of the helper is its preference store: removing the domain
// deletes the preference file and then its folder when that is left empty.
class XdgUserDefaults final : public UserDefaults {
  public:
    XdgUserDefaults(std::string bundleIdentifier, std::shared_ptr<PreferenceStore> store)
        : bundleIdentifier_(std::move(bundleIdentifier)), store_(std::move(store)) {}

    void removePersistentDomainForName(std::string_view domainName) override;
    bool synchronize() override { return store_ ? store_->synchronize() : false; }

  private:
    std::string bundleIdentifier_;
    std::shared_ptr<PreferenceStore> store_;
};

}  // namespace platform
