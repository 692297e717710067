#pragma once

// The signed content of a detached code signature: which identifier the code was signed
// as, and the SHA-256 of the executable file. Its text form is exactly
//   quelna-code-manifest 1\n
//   identifier <identifier>\n
//   sha256 <64 lower-case hex digits>\n

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct CodeManifest {
    using Digest = std::array<unsigned char, 32>;

    std::string identifier;
    Digest sha256{};

    // Nothing when the identifier is empty or holds a space or a control character.
    std::optional<std::string> encode() const;
    static std::optional<CodeManifest> decode(std::string_view text);
    static bool isValidIdentifier(std::string_view identifier);
};

}  // namespace platform
