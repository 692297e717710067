#pragma once

// Command-line words into options and positionals, and the value forms the verbs share.
// Failures come back as absent values with a one-line message in `error`.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvdctl {

class ArgumentParser {
  public:
    // Options are "--name value" or "--name=value", each at most once and only of the allowed
    // names; every other word is a positional. A value may begin with '-' ("--x -3"). Flags
    // are options that take no value.
    static std::optional<ArgumentParser> parse(std::span<const std::string_view> args,
                                               std::span<const std::string_view> allowed,
                                               std::string& error,
                                               std::span<const std::string_view> flags = {});
    static std::optional<ArgumentParser> parse(std::span<const std::string_view> args,
                                               std::initializer_list<std::string_view> allowed,
                                               std::string& error) {
        return parse(args, std::span(allowed.begin(), allowed.size()), error);
    }

    std::optional<std::string_view> option(std::string_view name) const;
    bool flag(std::string_view name) const;
    // In the order given.
    const std::vector<std::pair<std::string_view, std::string_view>>& options() const {
        return options_;
    }
    const std::vector<std::string_view>& positionals() const { return positionals_; }

  private:
    std::vector<std::pair<std::string_view, std::string_view>> options_;
    std::vector<std::string_view> flags_;
    std::vector<std::string_view> positionals_;
};

// A decimal signed 64-bit integer, optionally with a leading minus sign and nothing else.
std::optional<int64_t> parseInteger(std::string_view text, std::string_view what,
                                    std::string& error);
// A decimal number; "nan" and "inf" only when `allowNonFinite`.
std::optional<double> parseNumber(std::string_view text, std::string_view what, std::string& error,
                                  bool allowNonFinite = false);
// "WxH": two integers joined by a lower-case x.
std::optional<std::pair<int64_t, int64_t>> parseSize(std::string_view text, std::string_view what,
                                                     std::string& error);
// Exactly `count` finite numbers separated by commas.
std::optional<std::vector<double>> parseNumberList(std::string_view text, size_t count,
                                                   std::string_view what, std::string& error);

}  // namespace qvdctl
