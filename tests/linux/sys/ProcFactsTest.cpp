/*
 * Checks the reading of /proc records in two ways: the first two tests feed made-up stat and
 * status texts to the parsers, the last two read live processes. A parser returns a value or
 * nothing, so the tables compare has_value() with an ASSERT before they touch the fields. The live
 * tests open a process by pid, then read its facts or hold its statm file open. That held file is
 * followed through mapping, unmapping, exit and reaping, and the order of these steps is what the
 * test is about.
 */
#include "platform/linux/sys/ProcFacts.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <string>

namespace {

using platform::ProcFacts;
using platform::ProcIds;
using platform::ProcStat;

// Fields 3..23 after the command name: state, ppid, pgrp, session, ... start time (22),
// virtual size (23).
std::string statLine(const std::string& comm, const std::string& state = "S") {
    // The values differ where a shift by one field would matter: parent 17, group 4242, session
    // 99. Reading one field too far or too short for the session then gives 0 or 4242, not 99.
    return "4242 (" + comm + ") " + state +
           " 17 4242 99 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 987654321 12345678 300 "
           "18446744073709551615 1 1 0 0 0 0 0\n";
}

// A command name may itself hold spaces and parentheses. For the name "a) S 1 2 3 (b", stopping at
// the first ")" would give parent 1 and session 3 instead of 17 and 99.
TEST(ProcFactsTest, StatFieldsAreCountedAfterTheLastParenthesis) {
    struct Case {
        std::string text;
        bool parses;
    };
    // The refused lines each break one rule: the text ends before the session, there is no
    // parenthesis, the state has two letters, or the session is no number.
    const Case cases[] = {
        {statLine("qvdctl"), true},
        {statLine("a) S 1 2 3 (b"), true},  // a name that imitates fields
        {statLine("with space"), true},
        {statLine(""), true},
        {"4242 (short) S 17 4242", false},
        {"no parenthesis at all", false},
        {statLine("x", "SS"), false},
        {"4242 (x) S 17 4242 notanumber 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 9 9\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto stat = ProcStat::parse(c.text);
        ASSERT_EQ(stat.has_value(), c.parses);
        if (!stat)
            continue;
        EXPECT_EQ(stat->state, 'S');
        EXPECT_EQ(stat->parentPid, 17);
        EXPECT_EQ(stat->session, 99u);
        EXPECT_EQ(stat->startTime, 987654321u);
        EXPECT_EQ(stat->virtualSize, 12345678u);
    }
    // Case matters in the state letter: Linux writes a small "t" for a tracing stop and a capital
    // "T" for a job-control stop.
    EXPECT_TRUE(ProcStat::parse(statLine("z", "Z"))->isZombie());
    EXPECT_TRUE(ProcStat::parse(statLine("t", "t"))->isTracingStop());
}

TEST(ProcFactsTest, BothUserIdsMustBeOurs) {
    // The real group is 5 and the effective one 6, so a parser that mixes up the two columns fails
    // below.
    const auto status = [](const std::string& uid, const std::string& tracer = "0") {
        return "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1\nPid:\t1\nPPid:\t0\n"
               "TracerPid:\t" + tracer + "\nUid:\t" + uid + "\nGid:\t5\t6\t6\t6\n";
    };
    struct Case {
        std::string uidLine;
        bool parses;
        bool ours;  // uid 1000
    };
    // The Uid line lists real, effective, saved and filesystem ids in that order. "1000 0 0 0"
    // therefore has our real id but root's effective one, and a line with a single id lacks the
    // effective one and is refused.
    const Case cases[] = {
        {"1000\t1000\t1000\t1000", true, true},
        {"1000\t0\t0\t0", true, false},  // started by us, runs as root
        {"0\t1000\t1000\t1000", true, false},  // started by root, runs as us
        {"0\t0\t0\t0", true, false},
        {"1000", false, false},
        {"x\t1000", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uidLine);
        const auto ids = ProcIds::parse(status(c.uidLine));
        ASSERT_EQ(ids.has_value(), c.parses);
        if (!ids)
            continue;
        EXPECT_EQ(ids->belongsTo(1000), c.ours);
        EXPECT_EQ(ids->realGid, 5u);
        EXPECT_EQ(ids->effectiveGid, 6u);
    }
    EXPECT_EQ(ProcIds::parse(status("1\t1\t1\t1", "321"))->tracerPid, 321);
    // The ids themselves are well formed here, so the refusal comes from the absent tracer line
    // alone: an unknown tracer is not taken for none.
    EXPECT_FALSE(ProcIds::parse("Uid:\t1\t1\nGid:\t1\t1\n")) << "no TracerPid line";
}

TEST(ProcFactsTest, ReadsThisProcessAndOneAuditTokenLayout) {
    auto self = ProcFacts::open(::getpid());
    ASSERT_TRUE(self);
    const auto stat = self->stat();
    const auto ids = self->ids();
    ASSERT_TRUE(stat);
    ASSERT_TRUE(ids);
    // belongsTo() wants the real id to match too, so this holds only while the test binary runs
    // with equal real and effective user ids.
    EXPECT_TRUE(ids->belongsTo(::geteuid()));
    EXPECT_EQ(stat->parentPid, ::getppid());
    EXPECT_GT(stat->virtualSize, 0u);
    EXPECT_TRUE(self->executablePath());
    EXPECT_TRUE(self->executableStatus());
    EXPECT_FALSE(ProcFacts::open(0));
    EXPECT_FALSE(ProcFacts::open(-1));

    // The pid is the first argument but the sixth word of the token. The start time is cut to its
    // low 32 bits, so a start time of 4294967301 would be stored as 5.
    const platform::AuditToken token = ProcFacts::auditToken(77, 1, 2, 3, 4, &*stat);
    const platform::AuditToken expected{1, 1, 2, 3, 4, 77, stat->session,
                                        static_cast<uint32_t>(stat->startTime)};
    EXPECT_EQ(token, expected);
}

// The size read through a held statm file follows the address space of that very
// process: what it maps and unmaps, then 0 as a zombie and nothing once it is reaped.
TEST(ProcFactsTest, TheHeldSizeFollowsThatProcessToItsEnd) {
    auto self = ProcFacts::open(::getpid());
    ASSERT_TRUE(self);
    auto statm = self->openStatm();
    ASSERT_TRUE(statm);
    const auto pages = ProcFacts::readSizePages(statm->get());
    ASSERT_TRUE(pages);
    // statm counts pages while stat gives the virtual size in bytes, hence the multiplication
    // before the two are compared.
    EXPECT_EQ(*pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)), self->stat()->virtualSize);
    constexpr size_t kLength = 64 * 4096;
    // The region is never touched. It still counts, because the figure is the mapped address space
    // and not the memory in use.
    void* region = ::mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    // The result is checked only after munmap, so that a failed ASSERT does not leave the region
    // mapped for later tests.
    const auto mapped = ProcFacts::readSizePages(statm->get());
    ::munmap(region, kLength);
    ASSERT_TRUE(mapped);
    // 262144 bytes are 64 pages of 4 KiB but only 4 pages of 64 KiB, so the page size is asked
    // for.
    EXPECT_GE(*mapped, *pages + kLength / static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(ProcFacts::readSizePages(statm->get()).value(), *pages);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    // The child may have exited already. Its /proc entry stays until it is waited for, so opening
    // it here cannot lose a race.
    auto facts = ProcFacts::open(child);
    ASSERT_TRUE(facts);
    auto childStatm = facts->openStatm();
    ASSERT_TRUE(childStatm);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the zombie in place; without it the child would be
    // reaped here and the size of 0 could not be seen.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    const auto zombie = ProcFacts::readSizePages(childStatm->get());
    ASSERT_TRUE(zombie);
    EXPECT_EQ(*zombie, 0u) << "a zombie has no address space";
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto gone = ProcFacts::readSizePages(childStatm->get());
    ASSERT_FALSE(gone);
    // The held file stays tied to the process it was opened for, so it reports ESRCH even if the
    // pid is given to another process.
    EXPECT_EQ(gone.error().code, ESRCH);
}

}  // namespace
