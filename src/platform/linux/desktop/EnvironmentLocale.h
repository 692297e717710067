#pragma once

// Preferred languages from the locale environment: `LANGUAGE` (a colon-separated list),
// else the first set one of `LC_ALL`, `LC_MESSAGES`, `LANG`. Each entry loses its codeset and
// modifier and is written as a language tag ("zh_CN.UTF-8" gives "zh-CN"); "C" and "POSIX"
// stay as they are and so never count as Chinese.

#include <string>
#include <string_view>
#include <vector>

#include "platform/Locale.h"
#include "platform/linux/sys/XdgDirectories.h"

namespace platform {

class EnvironmentLocale final : public Locale {
  public:
    explicit EnvironmentLocale(EnvironmentLookup env = XdgDirectories::processEnvironment())
        : env_(std::move(env)) {}

    std::vector<std::string> preferredLanguages() override;

    static std::string languageTag(const std::string& localeName);

    // The Linux layer's own error texts are chosen where they are made, by the language of
    // the environment they are given: `zh` or `en`.
    static std::string pick(const EnvironmentLookup& env, std::string_view zh, std::string_view en);
    // The system's description of `err` (an errno value) in that language.
    static std::string describeErrno(const EnvironmentLookup& env, int err);

  private:
    EnvironmentLookup env_;
};

}  // namespace platform
