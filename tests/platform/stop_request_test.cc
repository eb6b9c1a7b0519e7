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

// A stop taken in by the host counts once; each signal waiting after it
// counts once more, however often it is asked.
TEST(StopRequest, CountsEveryStopOnceWhetherRaisedOrWaiting) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  ClearStopRequest();
  EXPECT_EQ(StopsAsked(), 0);
  RaiseStopRequest();
  EXPECT_EQ(StopsAsked(), 1);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(StopsAsked(), 2);
  EXPECT_EQ(StopsAsked(), 2) << "a signal taken in is not counted again";
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(StopsAsked(), 3);
  ClearStopRequest();
  EXPECT_FALSE(StopRequested());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace telquin
