/*
 * Finds running programs by what their code signature proves, not by process name. A lookup
 * compiles one requirement from the bundle identifier, collects the pids in /proc, and lets
 * readProcess() drop those of other users. Each remaining process is resolved to a code object
 * through its audit token and checked against the requirement. Nothing is cached, so every call
 * scans afresh.
 */
#include "platform/linux/desktop/ProcRunningApplications.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/linux/sys/ProcFacts.h"

namespace platform {

ProcRunningApplications::ProcRunningApplications(std::shared_ptr<CodeSigning> signing,
                                                 RequirementText requirementFor)
    : signing_(std::move(signing)), requirementFor_(std::move(requirementFor)) {}

std::optional<ProcRunningApplications::ProcessRecord> ProcRunningApplications::readProcess(
    int32_t pid) {
    auto facts = ProcFacts::open(pid);
    if (!facts)
        return std::nullopt;
    auto ids = facts->ids();
    auto stat = facts->stat();
    // A process may exit between the listing and this read; missing facts are treated like a
    // process of another user, and the caller skips it.
    if (!ids || !stat || !ids->belongsTo(::geteuid()))
        return std::nullopt;
    ProcessRecord record;
    record.isZombie = stat->isZombie();
    record.token = ProcFacts::auditToken(pid, ids->effectiveUid, ids->effectiveGid, ids->realUid,
                                         ids->realGid, &*stat);
    return record;
}

std::vector<RunningApplication> ProcRunningApplications::runningApplicationsWithBundleIdentifier(
    std::string_view bundleIdentifier) {
    std::vector<RunningApplication> result;
    // The identifier goes into a requirement text: refuse anything that could change it.
    if (!signing_ || !requirementFor_ || bundleIdentifier.empty() ||
        bundleIdentifier.find_first_of("\"\\\n") != std::string_view::npos) {
        return result;
    }
    // Built once before the scan, since it depends only on the identifier; if it does not compile,
    // no process could match and the result is empty.
    SecRequirementRef requirement;
    if (signing_->requirementCreateWithString(requirementFor_(bundleIdentifier),
                                              kSecCSDefaultFlags, requirement) != errSecSuccess) {
        return result;
    }

    std::vector<int32_t> pids;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            const std::string_view name = entry->d_name;
            int32_t pid = 0;
            const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            // The whole name must be a number: "412" is taken, while "self" and "4x" are not.
            if (ec == std::errc() && ptr == name.data() + name.size() && pid > 0)
                pids.push_back(pid);
        }
        ::closedir(proc);
    }
    // readdir promises no order, so the ascending order of the result comes from here.
    std::sort(pids.begin(), pids.end());
    for (int32_t pid : pids) {
        auto record = readProcess(pid);
        if (!record)
            continue;
        SecCodeRef guest;
        if (signing_->codeCopyGuestWithAttributes(record->token, kSecCSDefaultFlags, guest) !=
            errSecSuccess) {
            continue;
        }
        if (signing_->codeCheckValidity(guest, kSecCSDefaultFlags, requirement) != errSecSuccess)
            continue;
        result.push_back(RunningApplication{pid, record->isZombie});
    }
    return result;
}

// True means the signal was sent, not that the process has ended. The check on the pid matters
// because kill() takes 0 and negative numbers as process groups.
bool ProcRunningApplications::terminateApplication(int32_t processIdentifier) {
    return processIdentifier > 0 && ::kill(processIdentifier, SIGTERM) == 0;
}

}  // namespace platform
