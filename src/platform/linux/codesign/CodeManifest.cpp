/*
 * Writes and reads the text form of a manifest. decode accepts just the spelling encode produces,
 * with fixed field order, one form per value and nothing after the digest, so a text that decodes
 * would encode to the same bytes. Both use the same identifier check, which keeps line breaks out
 * of the value and thus the fields apart.
 */
#include "platform/linux/codesign/CodeManifest.h"

#include <charconv>
#include <cstddef>

namespace platform {
namespace {

constexpr std::string_view kHeader = "quelna-code-manifest 2\n";
constexpr std::string_view kIdentifierKey = "identifier ";
constexpr std::string_view kSizeKey = "size ";
constexpr std::string_view kDigestKey = "sha256 ";
constexpr char kHex[] = "0123456789abcdef";

// Upper-case digits give -1, which leaves each digest a single spelling.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Takes "<key><value>\n" off the front of text.
std::optional<std::string_view> takeLine(std::string_view& text, std::string_view key) {
    if (!text.starts_with(key))
        return std::nullopt;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    // For "size 42\n" the key takes 5 characters and the line break is at 7, so the value is the 2
    // characters "42". It is a view into the caller's text, not a copy.
    std::string_view value = text.substr(key.size(), end - key.size());
    text.remove_prefix(end + 1);
    return value;
}

}  // namespace

bool CodeManifest::isValidIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 512)
        return false;
    for (char c : identifier) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below; as
        // unsigned they pass, so UTF-8 identifiers are allowed.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

std::optional<std::string> CodeManifest::encode() const {
    if (!isValidIdentifier(identifier))
        return std::nullopt;
    std::string text(kHeader);
    text += kIdentifierKey;
    text += identifier;
    text += '\n';
    text += kSizeKey;
    text += std::to_string(size);
    text += '\n';
    text += kDigestKey;
    for (unsigned char byte : sha256) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0xf];
    }
    text += '\n';
    return text;
}

std::optional<CodeManifest> CodeManifest::decode(std::string_view text) {
    if (!text.starts_with(kHeader))
        return std::nullopt;
    text.remove_prefix(kHeader.size());
    CodeManifest manifest;
    auto identifier = takeLine(text, kIdentifierKey);
    if (!identifier || !isValidIdentifier(*identifier))
        return std::nullopt;
    manifest.identifier = std::string(*identifier);
    auto size = takeLine(text, kSizeKey);
    // Plain decimal: no sign, no leading zero (one spelling per value).
    if (!size || size->empty() || (size->size() > 1 && size->front() == '0'))
        return std::nullopt;
    // A number too large for 64 bits sets ec, and "12x" stops with end before the x; both are
    // refused.
    const auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), manifest.size);
    if (ec != std::errc() || end != size->data() + size->size())
        return std::nullopt;
    auto digest = takeLine(text, kDigestKey);
    // The length is settled here, so the loop below can index two digits per byte without a bounds
    // check.
    if (!digest || digest->size() != manifest.sha256.size() * 2 || !text.empty())
        return std::nullopt;
    for (std::size_t i = 0; i < manifest.sha256.size(); ++i) {
        const int high = hexValue((*digest)[2 * i]);
        const int low = hexValue((*digest)[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        manifest.sha256[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return manifest;
}

}  // namespace platform
