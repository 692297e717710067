#pragma once

// The certificates a code signature must chain to ("anchor apple generic" here): every PEM
// certificate in one directory. No anchor is built in.

#include <string>

#include "platform/linux/OpenSSLHandles.h"

namespace platform {

class TrustAnchors {
  public:
    static constexpr const char* kEnvironmentVariable = "QVD_TRUST_ANCHORS";

    // $QVD_TRUST_ANCHORS when set and not empty; otherwise <prefix>/share/quelna-vd/anchors,
    // where <prefix> is the parent of the bin/ directory holding the running program.
    // Empty when neither applies.
    static std::string defaultDirectory();

    // A store trusting the directory's certificates, checking chains without the S/MIME
    // purpose (the caller checks the code-signing usage itself). Null when the directory
    // holds no certificate.
    static X509StorePtr load(const std::string& directory);

    // Whether the folder holds any anchor that would be trusted.
    static bool anyFound(const std::string& directory);
};

}  // namespace platform
