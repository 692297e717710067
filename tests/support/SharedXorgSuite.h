#pragma once

// A suite whose cases share one Xorg (dummy driver, i3): started before the first case,
// stopped with everything it started after the last, also when cases fail.

#include <gtest/gtest.h>

#include <string>

#include "support/XorgDummy.h"

namespace testsupport {

class SharedXorgSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        server_ = XorgDummy::start({}, &why).release();
        ASSERT_NE(server_, nullptr) << why;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static inline XorgDummy* server_ = nullptr;
};

}  // namespace testsupport
