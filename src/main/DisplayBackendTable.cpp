/*
 * Turns the environment and the table's rows into one running backend, and the same rows into the
 * error and help text, so a new row needs no change here. choose() first settles whether a row was
 * asked for, by the setting or by a row's own variable; such a row gets one attempt and its
 * failure is an error. Otherwise the real rows are tried in table order, and if none starts, a
 * PendingDisplayBackend receives a closure that repeats the attempts. probe() makes the same walk
 * over the real rows but ignores the settings and retries nothing.
 */
#include "main/DisplayBackendTable.h"

#include <algorithm>
#include <sstream>

namespace {

constexpr const char* kSetting = "QVD_DISPLAY_BACKEND";
constexpr size_t kHelpWidth = 79;

// "a", "a or b", "a, b or c".
std::string listed(const std::vector<std::string>& names) {
    // The last name takes " or " and the ones between take ", "; a single name stands alone and an
    // empty list gives empty text.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " or " : ", ";
        out += names[i];
    }
    return out;
}

// `text` broken at spaces into lines of at most kHelpWidth columns; the first line starts at
// column `first` (already written), the others are indented to `indent`.
std::string wrapped(const std::string& text, size_t first, size_t indent) {
    // Reading with >> treats a run of spaces as one break. A word too long for the width is not
    // split: it goes on a line of its own and overruns.
    std::istringstream words(text);
    std::string out, word;
    size_t column = first;
    bool lineEmpty = true;
    while (words >> word) {
        // The 1 is the space before the word: at column 70 a word of 8 still fits (79), one of 9
        // starts a new line.
        if (!lineEmpty && column + 1 + word.size() > kHelpWidth) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineEmpty = false;
    }
    return out + "\n";
}

std::string seconds(std::chrono::milliseconds interval) {
    std::ostringstream out;
    // Dividing as double keeps fractions: 1500 ms reads "1.5 s" and 1000 ms reads "1 s".
    out << static_cast<double>(interval.count()) / 1000.0 << " s";
    return out.str();
}

}  // namespace

std::optional<DisplayBackendTable::Choice> DisplayBackendTable::choose(
    const EnvironmentGetter& env, std::shared_ptr<platform::Waiter> waiter, std::string* error,
    PendingDisplayBackend::StartedCallback onLateStart,
    std::chrono::milliseconds retryInterval) const {
    const std::string setting = env(kSetting).value_or("");
    const DisplayBackendCandidate* named = nullptr;
    std::string namedBy;
    if (setting.empty() || setting == "auto") {
        for (const auto& row : rows_) {
            // Presence alone counts, so a variable that is set but empty still asks for its row.
            // The first such row wins.
            if (row.askedBy && env(row.askedBy)) {
                named = &row;
                namedBy = std::string(row.askedBy) + " is set";
                break;
            }
        }
    } else {
        for (const auto& row : rows_) {
            if (row.name == setting) {
                named = &row;
                break;
            }
        }
        if (!named) {
            *error = std::string(kSetting) + " must be " + settingValues() + ", not \"" +
                     setting + "\"";
            return std::nullopt;
        }
        namedBy = std::string(kSetting) + "=" + named->name;
    }

    if (named) {
        // `absent` may be an empty function, and calling one would throw, so it is tested first.
        if (auto why = named->absent ? named->absent(env) : std::nullopt) {
            *error = namedBy + ", but " + *why;
            return std::nullopt;
        }
        std::string why;
        auto chosen = named->start(env, waiter, &why);
        if (!chosen) {
            *error = namedBy + ": " + why;
            return std::nullopt;
        }
        return Choice{chosen->services, chosen->runtime, nullptr,
                      "display backend: " + chosen->description};
    }

    // auto: the first real row that answers; else the rows whose desktop this session has,
    // tried again until one answers.
    std::vector<std::string> tried;
    // Holds copies of the rows, so the retry closure does not depend on this table staying alive.
    std::vector<DisplayBackendCandidate> waiting;
    for (const auto& row : rows_) {
        if (!row.real)
            continue;
        // An absent row is reported but never retried: its reason comes from the environment,
        // which the retries do not look at again.
        if (auto why = row.absent ? row.absent(env) : std::nullopt) {
            tried.push_back(row.name + ": " + *why);
            continue;
        }
        std::string why;
        if (auto chosen = row.start(env, waiter, &why)) {
            return Choice{chosen->services, chosen->runtime, nullptr,
                          "display backend: " + chosen->description};
        }
        tried.push_back(row.name + ": " + why);
        waiting.push_back(row);
    }

    // With only x11 present but silent, the text begins "no display backend answers yet (sway:
    // SWAYSOCK is not set; " and ends "virtual displays are unavailable until one does; trying x11
    // again every 1 s".
    std::string notice = "no display backend answers";
    notice += waiting.empty() ? "" : " yet";
    notice += " (";
    for (size_t i = 0; i < tried.size(); ++i)
        notice += (i ? "; " : "") + tried[i];
    notice += "): virtual displays are unavailable";
    // Stays an empty function when no row is waiting, since there is nothing to retry.
    PendingDisplayBackend::Attempt attempt;
    if (waiting.empty()) {
        for (const auto& row : rows_) {
            if (!row.real) {
                notice += "; " + std::string(kSetting) + "=" + row.name + " runs " + row.help;
                break;
            }
        }
    } else {
        std::vector<std::string> names;
        for (const auto& row : waiting)
            names.push_back(row.name);
        notice += " until one does; trying " + listed(names) + " again every " +
                  seconds(retryInterval);
        // Runs after choose() has returned, so `env`, a reference here, is captured by copy.
        // Reasons are dropped; the notice has already given the first ones.
        attempt = [waiting, env, waiter]() -> std::optional<ChosenDisplayBackend> {
            for (const auto& row : waiting) {
                std::string ignored;
                if (auto chosen = row.start(env, waiter, &ignored))
                    return chosen;
            }
            return std::nullopt;
        };
    }
    auto pending =
        PendingDisplayBackend::create(std::move(attempt), retryInterval, std::move(onLateStart));
    // One object fills all three roles, so the caller's services and runtime stay the same when a
    // real backend starts behind them.
    return Choice{pending, pending, pending, notice};
}

std::optional<std::string> DisplayBackendTable::probe(const EnvironmentGetter& env,
                                                      std::shared_ptr<platform::Waiter> waiter,
                                                      std::string* why) const {
    std::vector<std::string> tried;
    for (const auto& row : rows_) {
        if (!row.real)
            continue;
        if (auto absent = row.absent ? row.absent(env) : std::nullopt) {
            tried.push_back(row.name + ": " + *absent);
            continue;
        }
        std::string reason;
        if (row.start(env, waiter, &reason))
            return row.name;
        tried.push_back(row.name + ": " + reason);
    }
    // `*why` is written only on failure; a successful probe leaves it as it was.
    why->clear();
    for (size_t i = 0; i < tried.size(); ++i)
        *why += (i ? "; " : "") + tried[i];
    return std::nullopt;
}

std::string DisplayBackendTable::settingValues() const {
    std::vector<std::string> names = {"auto"};
    for (const auto& row : rows_)
        names.push_back(row.name);
    return listed(names);
}

std::string DisplayBackendTable::settingHelp(size_t indent) const {
    std::vector<std::string> realNames;
    // The name column is as wide as the longest name: with "gnome" (5) and an indent of 21, the
    // descriptions start at column 28.
    size_t width = 4;  // "auto"
    for (const auto& row : rows_) {
        if (row.real)
            realNames.push_back(row.name);
        width = std::max(width, row.name.size());
    }
    const std::string pad(indent, ' ');
    const size_t textColumn = indent + width + 2;
    std::string out = "  " + std::string(kSetting) + "  ";
    out += wrapped(settingValues() + ":", out.size(), indent);
    auto line = [&](const std::string& name, const std::string& text) {
        // Cannot wrap below zero, because `width` is at least as long as "auto" and every row
        // name.
        out += pad + name + std::string(width + 2 - name.size(), ' ');
        out += wrapped(text, textColumn, textColumn);
    };
    line("auto", "the first of " + listed(realNames) +
                     " that answers for this session (the default); until one does, no "
                     "virtual displays");
    for (const auto& row : rows_) {
        std::string text = row.help;
        if (row.askedBy)
            text += "; also auto's choice when " + std::string(row.askedBy) + " is set";
        line(row.name, text);
    }
    return out;
}
