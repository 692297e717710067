/*
 * Turns command-line words into options, flags and positionals, and converts option text into
 * integers, numbers, sizes and number lists. A failure returns an absent value and puts a message
 * in `error`; a success leaves `error` untouched, so callers can start with an empty string and
 * test it afterwards. The parser keeps string views into the words it was given, so their
 * characters must outlive it. The size and list forms are built on the scalar parsers and share
 * their strictness about stray characters.
 */
#include "ArgumentParser.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qvdctl {

std::optional<ArgumentParser> ArgumentParser::parse(std::span<const std::string_view> args,
                                                    std::span<const std::string_view> allowed,
                                                    std::string& error,
                                                    std::span<const std::string_view> flags) {
    ArgumentParser parser;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view word = args[i];
        // One dash is not enough to make an option, so "-3" and "-h" end up as positionals. A bare
        // "--" does pass this test and is then looked up as an option name.
        if (word.size() < 2 || word.substr(0, 2) != "--") {
            parser.positionals_.push_back(word);
            continue;
        }
        std::string_view name = word;
        std::optional<std::string_view> value;
        // Only the first '=' splits, so "--name=a=b" gives the value "a=b". "--name=" gives a
        // value that is present but empty, which keeps the next word from being consumed.
        if (size_t eq = word.find('='); eq != std::string_view::npos) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
        }
        // Flags are matched before the allowed options, so a name in both lists takes no value.
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            if (value) {
                error = "option " + std::string(name) + " takes no value";
                return std::nullopt;
            }
            if (parser.flag(name)) {
                error = "option " + std::string(name) + " given more than once";
                return std::nullopt;
            }
            parser.flags_.push_back(name);
            continue;
        }
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            error = "unknown option " + std::string(name);
            return std::nullopt;
        }
        if (parser.option(name)) {
            error = "option " + std::string(name) + " given more than once";
            return std::nullopt;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                error = "option " + std::string(name) + " needs a value";
                return std::nullopt;
            }
            // The next word is taken whatever it looks like, which is how "--x -3" works; "--x
            // --y" likewise stores "--y" as the value. Advancing `i` keeps the loop from reading
            // that word again.
            value = args[++i];
        }
        parser.options_.emplace_back(name, *value);
    }
    return parser;
}

bool ArgumentParser::flag(std::string_view name) const {
    return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
}

std::optional<std::string_view> ArgumentParser::option(std::string_view name) const {
    for (const auto& [n, v] : options_) {
        if (n == name)
            return v;
    }
    return std::nullopt;
}

namespace {

std::string describe(std::string_view what, std::string_view text) {
    return std::string(what) + " \"" + std::string(text) + "\"";
}

}  // namespace

std::optional<int64_t> parseInteger(std::string_view text, std::string_view what,
                                    std::string& error) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Overflow is tested first to get its own message: 9223372036854775808, one past the largest
    // int64_t, is all digits yet does not fit.
    if (ec == std::errc::result_out_of_range) {
        error = describe(what, text) + " is out of range";
        return std::nullopt;
    }
    // from_chars stops at the first character it cannot use, so "12px" converts 12 and leaves
    // `ptr` at the 'p'. Comparing with `end` turns that into a failure. A leading space or '+' is
    // rejected by from_chars itself.
    if (text.empty() || ec != std::errc() || ptr != end) {
        error = describe(what, text) + " is not an integer";
        return std::nullopt;
    }
    return value;
}

std::optional<double> parseNumber(std::string_view text, std::string_view what, std::string& error,
                                  bool allowNonFinite) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc::result_out_of_range) {
        error = describe(what, text) + " is out of range";
        return std::nullopt;
    }
    if (text.empty() || ec != std::errc() || ptr != end) {
        error = describe(what, text) + " is not a number";
        return std::nullopt;
    }
    // from_chars accepts "inf" and "nan" without an error, so they have to be filtered here.
    if (!allowNonFinite && !std::isfinite(value)) {
        error = describe(what, text) + " must be a finite number";
        return std::nullopt;
    }
    return value;
}

std::optional<std::pair<int64_t, int64_t>> parseSize(std::string_view text, std::string_view what,
                                                     std::string& error) {
    size_t x = text.find('x');
    if (x == std::string_view::npos) {
        error = describe(what, text) + " is not of the form WxH";
        return std::nullopt;
    }
    std::optional<int64_t> w = parseInteger(text.substr(0, x), what, error);
    // The height is parsed only after a good width, so `error` still describes the first failure
    // when the range test below reads it. "1x2x3" splits at the first x and fails on "2x3".
    std::optional<int64_t> h = w ? parseInteger(text.substr(x + 1), what, error) : std::nullopt;
    if (!w || !h) {
        // Name the whole value, not the half that failed.
        bool range = error.find("out of range") != std::string::npos;
        error = describe(what, text) + (range ? " is out of range" : " is not of the form WxH");
        return std::nullopt;
    }
    return std::make_pair(*w, *h);
}

std::optional<std::vector<double>> parseNumberList(std::string_view text, size_t count,
                                                   std::string_view what, std::string& error) {
    std::vector<double> values;
    size_t start = 0;
    while (true) {
        // Empty pieces are not skipped: "1,,2", a trailing comma and an empty text each hand
        // parseNumber an empty piece, which it refuses.
        size_t comma = text.find(',', start);
        std::string_view piece = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::optional<double> v = parseNumber(piece, what, error);
        if (!v)
            return std::nullopt;
        values.push_back(*v);
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // The count is checked last, so a malformed piece is reported by itself before a wrong count
    // is reported with the whole text.
    if (values.size() != count) {
        error =
            describe(what, text) + " needs " + std::to_string(count) + " comma-separated numbers";
        return std::nullopt;
    }
    return values;
}

}  // namespace qvdctl
