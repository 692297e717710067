#pragma once

// The detached signature of an executable: a DER CMS SignedData whose content is the
// code manifest, signed by a certificate whose subject OU names the developer team, with
// that certificate and its chain inside.

#include <openssl/x509.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/codesign/CodeManifest.h"

namespace platform {

class CodeSignature {
  public:
    static constexpr const char* kFileSuffix = ".sig";
    static constexpr std::size_t kMaxSize = 1 << 20;

    struct Verified {
        CodeManifest manifest;
        // The leaf's single subject OU; absent when it has none or several.
        std::optional<std::string> team;
    };

    // Signs the manifest with the PEM certificate and key; chainPath (optional, may be
    // empty) adds intermediate certificates. On failure, error says why.
    static std::optional<std::vector<unsigned char>> sign(const CodeManifest& manifest,
                                                          const std::string& certPath,
                                                          const std::string& keyPath,
                                                          const std::string& chainPath,
                                                          std::string& error);

    // Verifies the signature against the anchors and returns what it signed. Nothing when
    // the CMS is malformed, does not chain to an anchor, or its signer lacks the
    // code-signing extended key usage.
    static std::optional<Verified> verify(const std::vector<unsigned char>& der,
                                          X509_STORE* anchors);
};

}  // namespace platform
