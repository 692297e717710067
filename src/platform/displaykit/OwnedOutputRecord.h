#pragma once

// The outputs helpers hold on desktop instances, noted in a file, for backends whose outputs
// outlive the helper: a helper restarted on the same instance takes them back instead of
// making more. Every helper keeps its own entry, named by its process (pid and start time, so
// a reused pid is not taken for it): a second helper beside a running one notes its own
// outputs beside the first one's, takes none of that one's, and whatever helper comes next
// takes back the outputs of every helper that no longer runs.
//
// The file is one JSON object, {"entries": [{"desktop", "desktopPid", "desktopStartTime",
// "helperPid", "helperStartTime", "outputs": [names]}, ...]}, replaced whole on every write.
//
// What others could write is not trusted: the folder must be ours alone (owned by us, no
// access for group or others) before anything in it is touched; a record not owned by us, or
// not a plain file, counts as empty; a writer holds `<record>.lock` (flock) across its read and
// write, writes a temporary file of a unique name opened with O_EXCL | O_NOFOLLOW, syncs it
// and renames it over the record, so a writer killed at any point leaves the last record
// whole. A keeper counts as running only when that process is ours and runs the helper
// (the same program as this one, or one named kHelperProgram).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/displaykit/OutputDriver.h"

namespace platform {

class OwnedOutputRecord {
  public:
    // The helper's program name: a process running it may keep a record.
    static constexpr std::string_view kHelperProgram = "quelna-vd";

    // Empty `path`: nothing noted, nothing taken back. `helperPid` 0: this process.
    OwnedOutputRecord(std::string path, pid_t helperPid);

    // The outputs noted on `instance` by helpers that no longer run (and by this helper
    // before); they move into this helper's entry, so no other helper takes them too.
    std::vector<std::string> takeBack(const DesktopInstance& instance);
    // Notes `outputs` as this helper's on `instance`; entries of desktops that no longer
    // run are dropped.
    void write(const DesktopInstance& instance, const std::vector<std::string>& outputs);
    // The outputs that helpers running beside this one keep on `instance`.
    std::vector<std::string> keptByOthers(const DesktopInstance& instance) const;

    // False when there is no path or its folder is not ours alone: nothing is read or
    // written then.
    bool usable() const;
    pid_t helperPid() const { return helperPid_; }
    const std::string& path() const { return path_; }

  private:
    struct Entry;
    std::vector<Entry> readEntries(int dirFd) const;
    bool isSelf(const Entry& e) const;

    std::string path_;
    std::string folder_;
    std::string name_;
    pid_t helperPid_;
    uint64_t helperStartTime_;
};

// Field 22 of /proc/<pid>/stat: with the pid, it names one process for good. 0 when the
// process is gone, also when it is a zombie its parent has not reaped.
uint64_t processStartTime(pid_t pid);

// True when `pid` (started at `startTime`) still runs, as our user, this program or the
// helper's: the test for a record's keeper.
bool runsTheHelper(pid_t pid, uint64_t startTime);

}  // namespace platform
