#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorel::testing {

// Tests of the X11 backends. They need the X server that scripts/with-session starts; run without
// one, they are skipped rather than handed a null connection.
class XDisplayTest : public ::testing::Test {
 protected:
  static bool no_display() {
    const char* display = std::getenv("DISPLAY");
    return display == nullptr || *display == '\0';
  }
  void SetUp() override {
    if (no_display()) GTEST_SKIP() << "no X display is set; run inside scripts/with-session";
  }
};

}  // namespace quorel::testing
