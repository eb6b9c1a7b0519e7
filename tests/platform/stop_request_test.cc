#include "stop_request.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

namespace telquin {
namespace {

// A SIGTERM that the loop has not read yet must be seen by work on any thread.
TEST(StopRequest, SeesAPendingTermFromAnotherThreadAndARaisedStop) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  ClearStopRequest();

  bool before = true;
  std::thread([&] { before = StopRequested(); }).join();
  EXPECT_FALSE(before);

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  bool after = false;
  std::thread([&] { after = StopRequested(); }).join();
  EXPECT_TRUE(after);

  int taken = 0;
  ASSERT_EQ(sigwait(&set, &taken), 0);
  EXPECT_FALSE(StopRequested()) << "the read signal is no longer pending";
  RaiseStopRequest();
  EXPECT_TRUE(StopRequested());
  ClearStopRequest();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace telquin
