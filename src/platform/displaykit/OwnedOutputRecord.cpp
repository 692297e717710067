#include "platform/displaykit/OwnedOutputRecord.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include "json/Json.h"
#include "platform/linux/sys/ProcFacts.h"

namespace platform {

uint64_t processStartTime(pid_t pid) {
    auto facts = ProcFacts::open(pid);
    if (!facts)
        return 0;
    auto stat = facts->stat();
    return stat && !stat->isZombie() ? stat->startTime : 0;
}

namespace {

std::optional<json::Document> readRecord(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return json::Document::parse(text);
}

}  // namespace

OwnedOutputRecord::OwnedOutputRecord(std::string path, pid_t helperPid)
    : path_(std::move(path)),
      helperPid_(helperPid != 0 ? helperPid : ::getpid()),
      helperStartTime_(processStartTime(helperPid_)) {}

bool OwnedOutputRecord::keptByAnotherHelper(const std::string& path) const {
    auto doc = readRecord(path);
    if (!doc)
        return false;
    const json::Value record = doc->root();
    auto pid = record.member("helperPid");
    auto start = record.member("helperStartTime");
    if (!pid || !start)
        return false;  // a record that names no helper
    const auto recPid = pid->asInt64();
    const auto recStart = start->asUint64();
    if (!recPid || !recStart || *recPid <= 0 || *recPid > std::numeric_limits<pid_t>::max())
        return false;
    if (*recPid == helperPid_ && *recStart == helperStartTime_)
        return false;
    // The same start time: that very process still runs, not one that reused its pid.
    return *recStart != 0 && processStartTime(static_cast<pid_t>(*recPid)) == *recStart;
}

std::vector<std::string> OwnedOutputRecord::takeBack(const DesktopInstance& instance) {
    keptElsewhere_ = keptByAnotherHelper(path_);
    if (keptElsewhere_)
        return {};
    auto doc = readRecord(path_);
    if (!doc)
        return {};
    const json::Value root = doc->root();
    auto desktop = root.member("desktop");
    auto pid = root.member("desktopPid");
    auto start = root.member("desktopStartTime");
    auto names = root.member("outputs");
    const bool same = desktop && desktop->asString() == instance.address && pid &&
                      pid->asInt64() == static_cast<int64_t>(instance.pid) && start &&
                      start->asUint64() == instance.startTime;
    std::vector<std::string> out;
    if (!same || !names || names->kind() != json::Kind::array)
        return out;
    for (const json::Value& n : names->elements()) {
        if (auto name = n.asString())
            out.emplace_back(*name);
    }
    return out;
}

void OwnedOutputRecord::write(const DesktopInstance& instance,
                              const std::vector<std::string>& outputs) {
    if (path_.empty())
        return;
    if (keptElsewhere_) {
        keptElsewhere_ = keptByAnotherHelper(path_);
        if (keptElsewhere_)
            return;
    }
    std::string names = "[";
    for (const std::string& n : outputs) {
        if (names.size() > 1)
            names += ',';
        json::appendString(names, n);
    }
    names += ']';
    std::string text;
    json::ObjectWriter w(text);
    w.string("desktop", instance.address)
        .integer("desktopPid", instance.pid)
        .unsignedInteger("desktopStartTime", instance.startTime)
        .integer("helperPid", helperPid_)
        .unsignedInteger("helperStartTime", helperStartTime_)
        .raw("outputs", names);
    w.finish();
    const std::string tmp = path_ + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text << '\n';
        if (!out)
            return;
    }
    std::rename(tmp.c_str(), path_.c_str());
}

}  // namespace platform
