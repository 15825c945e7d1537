#pragma once

// A test suite whose tests share one private desktop (Xvfb and openbox), started once for the suite.

#include "tests/support/OpenboxDesktop.h"

#include <gtest/gtest.h>

namespace velto::test {

class OpenboxSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop_ = new OpenboxDesktop("1024x768x24"); }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(desktop_->isRunning()) << desktop_->failure();
        ASSERT_TRUE(desktop_->waitUntilEmpty()) << "the windows of the test before are still managed";
    }
    static const std::string& displayName() { return desktop_->displayName(); }

private:
    static inline OpenboxDesktop* desktop_ = nullptr;
};

} // namespace velto::test
