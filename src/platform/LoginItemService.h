#pragma once

// The main application's login item (SMAppService mainAppService).

#include <optional>
#include <string>

namespace platform {

enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// Where the desktop does not start login items by itself: what a person adds instead.
struct LoginItemManualStart {
    std::string desktop;       // "sway"
    std::string configFile;    // the file to add a line to
    std::string line;          // the line that starts this program
    std::string startAllLine;  // the line that starts every login item instead
};

class LoginItemService {
  public:
    virtual ~LoginItemService() = default;
    // Whether this system offers the service at all.
    virtual bool isAvailable() const = 0;
    virtual LoginItemStatus status() = 0;
    // On failure `errorDescription` gets a readable description.
    virtual bool registerAndReturnError(std::string& errorDescription) = 0;
    virtual bool unregisterAndReturnError(std::string& errorDescription) = 0;
    // After a registration: none when the system starts the item by itself.
    virtual std::optional<LoginItemManualStart> manualStart() const { return std::nullopt; }
};

}  // namespace platform
