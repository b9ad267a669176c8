// The X session as a GoogleTest environment.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/x_server.h"

namespace kxsession {

// One X session for a whole test executable (its cases share it), made
// before the first case and exported to its environment.
class XServerEnvironment : public ::testing::Environment {
 public:
  explicit XServerEnvironment(XOptions options = {}) : options_(options) {}
  void SetUp() override {
    const std::string why = server_.Start(options_);
    ASSERT_EQ(why, "");
    server_.Export();
  }
  void TearDown() override { server_.Stop(); }
  const XServer& server() const { return server_; }

 private:
  XOptions options_;
  XServer server_;
};

}  // namespace kxsession
