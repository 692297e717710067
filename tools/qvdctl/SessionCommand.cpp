/*
 * Runs a script of commands inside one process. runSession reads a line, runLine splits it into
 * words, parses them as a verb with options, makes the exchange and hands back the text to print.
 * Each line builds its own client from its options laid over the session's defaults, so an option
 * on one line does not affect the next. A bad line becomes a badLine reply and reading goes on.
 */
#include "SessionCommand.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ArgumentParser.h"
#include "IpcCommands.h"
#include "json/Json.h"

namespace qvdctl {

namespace {

// Longest "sleep" a line may ask for, so a typo cannot stall a script for days.
constexpr double kMaxSleepSeconds = 3600;

// Words separated by blanks; '...' is taken literally, "..." and a bare backslash escape
// the next character ("\"" and "\\" inside double quotes).
std::optional<std::vector<std::string>> splitWords(std::string_view line, std::string& error) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::move(word));
            // The move above leaves the string in an unspecified state, so it must be cleared
            // before the next word is built.
            word.clear();
            inWord = false;
            continue;
        }
        // Set before the quotes are looked at, so '' counts as an empty word. Pieces without a
        // blank between them join: a'b c'd is the one word ab cd.
        inWord = true;
        if (c == '\\') {
            if (++i >= line.size()) {
                error = "a backslash ends the line";
                return std::nullopt;
            }
            word += line[i];
        } else if (c == '\'') {
            const size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) {
                error = "unterminated single quote";
                return std::nullopt;
            }
            word.append(line.substr(i + 1, close - i - 1));
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) {
                    error = "unterminated double quote";
                    return std::nullopt;
                }
                if (line[i] == '"')
                    break;
                // Before any other character the backslash stays in the word: "a\n" gives a, a
                // backslash and n.
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '"' || line[i + 1] == '\\'))
                    ++i;
                word += line[i];
            }
        } else {
            word += c;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

std::string badLine(std::string_view error) {
    std::string out;
    // Goes through the JSON writer because the error text may itself hold double quotes, as in
    // unknown command "foo".
    json::ObjectWriter(out).string("result", "badLine").string("error", error).finish();
    return out;
}

// The output line of one session line; nothing for a blank line or a sleep.
std::optional<std::string> runLine(std::string_view line, const ClientSettings& defaults,
                                   const IpcServices& services) {
    std::string error;
    auto words = splitWords(line, error);
    if (!words)
        return badLine(error);
    // Also guards the front() call below, which needs at least one word.
    if (words->empty())
        return std::nullopt;
    const std::string& name = words->front();
    // These are views into words, which therefore has to stay unchanged while args is in use.
    std::vector<std::string_view> args(words->begin() + 1, words->end());

    if (name == "sleep") {
        if (args.size() != 1)
            return badLine("sleep needs one number of seconds");
        auto seconds = parseNumber(args[0], "seconds", error);
        if (seconds && (*seconds < 0 || *seconds > kMaxSleepSeconds))
            error = "seconds \"" + std::string(args[0]) + "\" must be between 0 and 3600";
        if (!seconds || !error.empty())
            return badLine(error);
        std::this_thread::sleep_for(std::chrono::duration<double>(*seconds));
        return std::nullopt;
    }
    auto verb = ipcVerbNamed(name);
    // Both names are in the verb table, but performExchange does not handle them, so they get the
    // same answer as an unknown word.
    if (!verb || *verb == IpcVerb::session || *verb == IpcVerb::host)
        return badLine("unknown command \"" + name + "\"");
    auto invocation = IpcInvocation::parse(*verb, args, error);
    if (!invocation)
        return badLine(error);
    // parse reports success for --help without checking the rest, so without this test "ensure
    // --help" would go out as a request with no lease.
    if (invocation->help)
        return badLine("--help is not available in a session");

    const DisplayHelperClient client = invocation->client.over(defaults).makeClient(services);
    if (*verb == IpcVerb::reachable)
        return std::string(client.isHelperReachable() ? "true" : "false");
    return replyLine(performExchange(*invocation, client));
}

}  // namespace

int runSession(std::istream& in, CommandIO& io, const ClientSettings& defaults) {
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (auto out = runLine(line, defaults, io.ipc))
            io.out << *out << '\n' << std::flush;
    }
    // The status does not reflect failed lines; a script has to read the replies.
    return kExitOk;
}

}  // namespace qvdctl
