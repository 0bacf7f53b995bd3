// The read loop the simulated serial devices share: one wait on a
// pseudo-terminal's master hands back what the host wrote, times out empty,
// and ends the loop once its wake-up is rung, also while it waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "SimPty.h"
#include "SimWakeup.h"

namespace {

class SimPtyRead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SimPty_Open(&pty_));
    ASSERT_TRUE(wakeup_.open());
    host_ = open(pty_.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host_, 0);
  }
  void TearDown() override {
    if (host_ >= 0) close(host_);
    SimPty_Close(&pty_);
  }

  SimPty pty_;
  SimWakeup wakeup_;
  int host_ = -1;
};

TEST_F(SimPtyRead, HostBytesThenTimeOutThenWakeUp) {
  ASSERT_EQ(write(host_, "abc", 3), 3);
  uint8_t buffer[16];
  // The bytes may come in more than one piece; the deadline only bounds a broken read.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = SimPty_Read(pty_.master, wakeup_, buffer, sizeof buffer, 1000);
    ASSERT_GE(n, 0);
    got.append(reinterpret_cast<char*>(buffer), size_t(n));
  }
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(SimPty_Read(pty_.master, wakeup_, buffer, sizeof buffer, 20), 0);
  // A ring ends the loop even with the host's bytes waiting.
  ASSERT_EQ(write(host_, "d", 1), 1);
  wakeup_.ring();
  EXPECT_EQ(SimPty_Read(pty_.master, wakeup_, buffer, sizeof buffer, -1), -1);
  // Drained, the wake-up is quiet again and the byte is still there.
  wakeup_.drain();
  ssize_t n = SimPty_Read(pty_.master, wakeup_, buffer, sizeof buffer, 5000);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(buffer[0], 'd');
}

TEST_F(SimPtyRead, RingFromAnotherThreadEndsAWaitWithoutLimit) {
  std::future<ssize_t> reader = std::async(std::launch::async, [this] {
    uint8_t buffer[16];
    return SimPty_Read(pty_.master, wakeup_, buffer, sizeof buffer, -1);
  });
  wakeup_.ring();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), -1);
}

}  // namespace
