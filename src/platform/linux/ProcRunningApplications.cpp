/*
 * Finds the running processes whose signed identity matches a bundle identifier, and can ask a
 * process to end. The search compiles one requirement from the identifier, collects the numeric
 * names in /proc, and has readProcess build an audit token for each. The signing service turns
 * that token into a code handle and checks it against the requirement; a process that fails at
 * some step is left out without an error. Without a signing service the result is empty.
 */
#include "platform/linux/ProcRunningApplications.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/CodeSigning.h"

namespace platform {
namespace {

// Reads to the end of the stream without relying on the file's size, which /proc reports as 0.
std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only the leading digits count and what follows is ignored, so "1000\n" gives 1000. Text that
// starts with no digit, such as "self", gives nothing.
std::optional<uint64_t> parseNumber(std::string_view text) {
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr == text.data())
        return std::nullopt;
    return value;
}

// The first two numbers of a "Uid:" / "Gid:" line of /proc/<pid>/status (real, effective).
bool idsFrom(const std::string& status, std::string_view label, uint32_t& real,
             uint32_t& effective) {
    const size_t at = status.find(std::string("\n") + std::string(label));
    if (at == std::string::npos)
        return false;
    // 64 characters are ample for two ids of at most ten digits with their tabs, and spare copying
    // the rest of the file.
    std::istringstream line(status.substr(at + 1 + label.size(), 64));
    uint64_t r = 0, e = 0;
    if (!(line >> r >> e))
        return false;
    real = static_cast<uint32_t>(r);
    effective = static_cast<uint32_t>(e);
    return true;
}

}  // namespace

// Gathers from several /proc files what an audit token needs. Nothing is returned when the process
// has gone, belongs to another user or has fields that do not parse.
std::optional<ProcRunningApplications::ProcessRecord> ProcRunningApplications::readProcess(
    int32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    auto status = readText(dir + "/status");
    auto stat = readText(dir + "/stat");
    if (!status || !stat)
        return std::nullopt;
    ProcessRecord record;
    uint32_t ruid = 0, euid = 0, rgid = 0, egid = 0;
    if (!idsFrom(*status, "Uid:", ruid, euid) || !idsFrom(*status, "Gid:", rgid, egid))
        return std::nullopt;
    // Either id matching the current real user is enough here; a process is skipped only when both
    // differ.
    if (ruid != ::getuid() && euid != ::getuid())
        return std::nullopt;

    // Fields after the command name, which sits in parentheses and may hold anything.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> f;
    // Safe to split on blanks only because the name has been cut off: field n of the file is now
    // f[n - 3], so 20 words are needed to reach field 22.
    for (std::string word; fields >> word;)
        f.push_back(word);
    // f[0] is field 3 (state); field 6 (session) is f[3], field 22 (start time) is f[19].
    if (f.size() < 20)
        return std::nullopt;
    auto session = parseNumber(f[3]);
    auto start = parseNumber(f[19]);
    if (!session || !start)
        return std::nullopt;
    record.isZombie = f[0] == "Z" || f[0] == "X";

    // All ones is the kernel's own value for a login id that was never set, and it stays when
    // loginuid is missing or unreadable.
    uint32_t auditUid = 0xFFFFFFFFu;
    if (auto login = readText(dir + "/loginuid")) {
        if (auto v = parseNumber(*login))
            auditUid = static_cast<uint32_t>(*v);
    }
    // The words are positional, so their order must not change. The start time keeps its low 32
    // bits, the same part OpenSSLCodeSigning compares when it looks the process up.
    record.token = {auditUid,
                    euid,
                    egid,
                    ruid,
                    rgid,
                    static_cast<uint32_t>(pid),
                    static_cast<uint32_t>(*session),
                    static_cast<uint32_t>(*start & 0xFFFFFFFFu)};
    return record;
}

std::vector<RunningApplication> ProcRunningApplications::runningApplicationsWithBundleIdentifier(
    std::string_view bundleIdentifier) {
    std::vector<RunningApplication> result;
    // The identifier goes into a requirement text: refuse anything that could change it.
    if (bundleIdentifier.empty() ||
        bundleIdentifier.find_first_of("\"\\\n") != std::string_view::npos) {
        return result;
    }
    if (!signing_)
        return result;
    CodeSigning& signing = *signing_;
    SecRequirementRef requirement;
    // For the identifier abc the text reads: anchor apple generic and identifier "abc".
    const std::string text =
        "anchor apple generic and identifier \"" + std::string(bundleIdentifier) + "\"";
    if (signing.requirementCreateWithString(text, kSecCSDefaultFlags, requirement) !=
        errSecSuccess) {
        return result;
    }

    std::vector<int32_t> pids;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            auto pid = parseNumber(entry->d_name);
            // The upper bound keeps the cast to int32_t from wrapping.
            if (pid && *pid > 0 && *pid <= INT32_MAX)
                pids.push_back(static_cast<int32_t>(*pid));
        }
        ::closedir(proc);
    }
    // readdir promises no order; sorting makes the result ascend by pid.
    std::sort(pids.begin(), pids.end());
    for (int32_t pid : pids) {
        auto record = readProcess(pid);
        if (!record)
            continue;
        SecCodeRef guest;
        // The process may have exited since its record was read, so a refusal here is normal and
        // only skips this pid.
        if (signing.codeCopyGuestWithAttributes(record->token, kSecCSDefaultFlags, guest) !=
            errSecSuccess) {
            continue;
        }
        if (signing.codeCheckValidity(guest, kSecCSDefaultFlags, requirement) != errSecSuccess)
            continue;
        result.push_back(RunningApplication{pid, record->isZombie});
    }
    return result;
}

// The check on the id matters because kill treats 0 and negative values as process groups. True
// means the signal was accepted, not that the process has ended; it may handle or ignore SIGTERM.
bool ProcRunningApplications::terminateApplication(int32_t processIdentifier) {
    return processIdentifier > 0 && ::kill(processIdentifier, SIGTERM) == 0;
}

}  // namespace platform
