/*
 * Compiles requirement text into clauses and tests them against the facts of a signature. compile
 * splits the whole text into tokens first, then Parser walks them once from left to right. A
 * refusal at either stage yields nothing, not a shorter requirement, so a misspelt clause cannot
 * be dropped silently.
 */
#include "platform/linux/codesign/CodeRequirement.h"

#include <cstddef>

namespace platform {
namespace {

// The kind is kept beside the text so that a quoted "and" stays a string and is not taken for the
// keyword.
struct Token {
    enum class Kind { word, string, punct };
    Kind kind;
    std::string text;
};

// The dot counts as a word character, so subject.OU arrives as one token, which parseClause relies
// on.
bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
}

// Strings are taken verbatim between double quotes; escapes and control characters are
// refused rather than interpreted, since no identifier in use needs them.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (isWordChar(c)) {
            std::size_t end = i;
            while (end < text.size() && isWordChar(text[end]))
                ++end;
            tokens.push_back({Token::Kind::word, std::string(text.substr(i, end - i))});
            i = end;
        } else if (c == '[' || c == ']' || c == '=') {
            tokens.push_back({Token::Kind::punct, std::string(1, c)});
            ++i;
        } else if (c == '"') {
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"') {
                const auto u = static_cast<unsigned char>(text[end]);
                if (u < 0x20 || u == 0x7f || text[end] == '\\')
                    return std::nullopt;
                ++end;
            }
            // The closing quote was not found before the text ran out.
            if (end == text.size())
                return std::nullopt;
            // For "ab" with its quotes at position 0, end is 3: the token is the 2 characters from
            // position 1, and scanning goes on at 4.
            tokens.push_back({Token::Kind::string, std::string(text.substr(i + 1, end - i - 1))});
            i = end + 1;
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

// Holds the tokens and one position, which accept and string move only on a match. A clause that
// fails halfway leaves the position advanced; that does no harm because parse then gives up
// altogether.
class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::optional<std::vector<CodeRequirement::Clause>> parse() {
        std::vector<CodeRequirement::Clause> clauses;
        // The body runs before the test, so empty text fails for want of a first clause, and an
        // "and" at the end fails for want of a next one.
        do {
            auto clause = parseClause();
            if (!clause)
                return std::nullopt;
            clauses.push_back(std::move(*clause));
        } while (accept(Token::Kind::word, "and"));
        // Tokens left over mean the text went on with something other than "and", such as "or";
        // ignoring them would change the meaning of the requirement.
        if (pos_ != tokens_.size())
            return std::nullopt;
        return clauses;
    }

  private:
    // The first word picks the form and the rest must follow in exact order. The certificate form
    // is seven tokens: certificate, leaf, [, subject.OU, ], = and the quoted value; spaces between
    // them do not matter.
    std::optional<CodeRequirement::Clause> parseClause() {
        using Kind = CodeRequirement::Clause::Kind;
        if (accept(Token::Kind::word, "anchor")) {
            if (!accept(Token::Kind::word, "apple") || !accept(Token::Kind::word, "generic"))
                return std::nullopt;
            return CodeRequirement::Clause{Kind::anchorTrusted, {}};
        }
        if (accept(Token::Kind::word, "identifier")) {
            auto value = string();
            if (!value)
                return std::nullopt;
            return CodeRequirement::Clause{Kind::identifier, std::move(*value)};
        }
        if (accept(Token::Kind::word, "certificate")) {
            if (!accept(Token::Kind::word, "leaf") || !accept(Token::Kind::punct, "[") ||
                !accept(Token::Kind::word, "subject.OU") || !accept(Token::Kind::punct, "]") ||
                !accept(Token::Kind::punct, "="))
                return std::nullopt;
            auto value = string();
            if (!value)
                return std::nullopt;
            return CodeRequirement::Clause{Kind::leafOrganizationalUnit, std::move(*value)};
        }
        return std::nullopt;
    }

    bool accept(Token::Kind kind, std::string_view text) {
        if (pos_ < tokens_.size() && tokens_[pos_].kind == kind && tokens_[pos_].text == text) {
            ++pos_;
            return true;
        }
        return false;
    }

    std::optional<std::string> string() {
        if (pos_ < tokens_.size() && tokens_[pos_].kind == Token::Kind::string)
            return tokens_[pos_++].text;
        return std::nullopt;
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<CodeRequirement> CodeRequirement::compile(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens)
        return std::nullopt;
    auto clauses = Parser(std::move(*tokens)).parse();
    if (!clauses)
        return std::nullopt;
    return CodeRequirement(std::move(*clauses));
}

bool CodeRequirement::isSatisfiedBy(const Facts& facts) const {
    // An empty list would be satisfied by anything; parse rules that out by requiring at least one
    // clause.
    for (const Clause& clause : clauses_) {
        switch (clause.kind) {
            case Clause::Kind::anchorTrusted:
                if (!facts.chainsToAnchor)
                    return false;
                break;
            case Clause::Kind::identifier:
                if (facts.identifier != clause.value)
                    return false;
                break;
            case Clause::Kind::leafOrganizationalUnit:
                // An empty optional differs from every string, even an empty one, so a signature
                // without a unit fails this clause whatever the value.
                if (facts.leafOrganizationalUnit != clause.value)
                    return false;
                break;
        }
    }
    return true;
}

}  // namespace platform
