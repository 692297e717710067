#pragma once

// The signed content of a detached code signature: which identifier the code was signed
// as, the size of the executable file and its SHA-256. Its text form is exactly
//   quelna-code-manifest 2\n
//   identifier <identifier>\n
//   size <decimal byte count>\n
//   sha256 <64 lower-case hex digits>\n
// The size lets a verifier refuse a file of another size before reading any of it. Version
// 1 (no size) is not read: signatures are made at build time, so none outlives the change.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct CodeManifest {
    using Digest = std::array<unsigned char, 32>;

    std::string identifier;
    std::uint64_t size = 0;
    Digest sha256{};

    // Nothing when the identifier is empty or holds a space or a control character.
    std::optional<std::string> encode() const;
    static std::optional<CodeManifest> decode(std::string_view text);
    static bool isValidIdentifier(std::string_view identifier);
};

}  // namespace platform
