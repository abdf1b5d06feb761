#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace quorvel::test {

// A test with its own server process, which must still be running at the end.
class ServerTest : public ::testing::Test {
 protected:
  // Starts the server ("--no-tls --addr 127.0.0.1:<port>" and extraArgs);
  // server_ stays empty and the test fails when it doesn't come up.
  void startServer(const std::vector<std::string>& extraArgs = {}) {
    auto server = ServerProcess::start(extraArgs);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  void TearDown() override {
    if (!server_) return;
    EXPECT_TRUE(server_->running()) << "the server ended: " << server_->howEnded() << "; stderr: "
                                    << ::testing::PrintToString(server_->stderrLines());
  }

  std::unique_ptr<ServerProcess> server_;
};

}  // namespace quorvel::test
