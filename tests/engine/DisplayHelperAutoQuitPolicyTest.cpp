#include "engine/DisplayHelperAutoQuitPolicy.h"

#include <gtest/gtest.h>

namespace {

TEST(DisplayHelperAutoQuitPolicyTest, QuitsOnlyWhenWantedLinkedNotManualAndNoOtherHost) {
    for (int bits = 0; bits < 16; ++bits) {
        const bool quitWithHost = bits & 1;
        const bool linked = bits & 2;
        const bool manual = bits & 4;
        const bool otherHost = bits & 8;
        const bool expected = quitWithHost && linked && !manual && !otherHost;
        EXPECT_EQ(DisplayHelperAutoQuitPolicy::shouldTerminateOnHostExit(quitWithHost, linked,
                                                                         manual, otherHost),
                  expected)
            << "quit=" << quitWithHost << " linked=" << linked << " manual=" << manual
            << " other=" << otherHost;
    }
}

}  // namespace
