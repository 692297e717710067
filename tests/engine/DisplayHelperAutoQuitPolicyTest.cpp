/*
 * Runs the quit decision against a table of situations and compares each answer with the expected
 * one. Each table row becomes its own test, named after the row, so a failure names the situation
 * directly. The first row is the only one that expects a quit, and the four after it each change
 * one of its inputs to show that this input alone blocks the quit.
 */
#include "engine/DisplayHelperAutoQuitPolicy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The four middle flags follow the argument order of the call in the test. They are all bool, so
// swapped columns would still compile.
struct AutoQuitCase {
    const char* name;
    bool quitWithHostEnabled;
    bool linkedToHost;
    bool isManualMode;
    bool hasOtherLiveHostInstance;
    bool terminates;
};

// Each row names the situation a person would be in when the host exits.
constexpr AutoQuitCase kCases[] = {
    {"LinkedHostQuitsAndUserWantsToFollow", true, true, false, false, true},
    {"UserTurnedTheOptionOff", false, true, false, false, false},
    {"NoHostEverAttached", true, false, false, false, false},
    {"DisplaySwitchedOnByHand", true, true, true, false, false},
    {"AnotherHostInstanceStillRuns", true, true, false, true, false},
    {"ManualDisplayWhileAnotherHostRuns", true, true, true, true, false},
    {"NeverLinkedAndOptionOff", false, false, false, false, false},
    {"NothingSpeaksForQuitting", false, false, true, true, false},
};

class DisplayHelperAutoQuitPolicyTest : public ::testing::TestWithParam<AutoQuitCase> {};

TEST_P(DisplayHelperAutoQuitPolicyTest, DecidesWhetherToQuitWithTheHost) {
    const AutoQuitCase& c = GetParam();
    EXPECT_EQ(DisplayHelperAutoQuitPolicy::shouldTerminateOnHostExit(
                  c.quitWithHostEnabled, c.linkedToHost, c.isManualMode,
                  c.hasOtherLiveHostInstance),
              c.terminates);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplayHelperAutoQuitPolicyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AutoQuitCase>& param) {
                             // GoogleTest needs these names to be unique and limited to letters
                             // and digits, so a new row's name cannot contain spaces or dashes.
                             return std::string(param.param.name);
                         });

}  // namespace
