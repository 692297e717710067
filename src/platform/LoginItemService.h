#pragma once

// The main application's login item (SMAppService mainAppService).

#include <string>

namespace platform {

enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

class LoginItemService {
  public:
    virtual ~LoginItemService() = default;
    // Whether this system offers the service at all.
    virtual bool isAvailable() const = 0;
    virtual LoginItemStatus status() = 0;
    // On failure `errorDescription` gets a readable description.
    virtual bool registerAndReturnError(std::string& errorDescription) = 0;
    virtual bool unregisterAndReturnError(std::string& errorDescription) = 0;
};

}  // namespace platform
