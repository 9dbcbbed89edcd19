// Work shared between threads: every task runs once, errors come back to the
// caller after the tasks taken are finished, and the caller never waits for a
// helper that is busy elsewhere or gone (a forked child has none).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "parallel.h"

namespace {

using Clock = std::chrono::steady_clock;

// DREM_NUM_THREADS set for one test.
class Threads {
 public:
  explicit Threads(int count) { setenv("DREM_NUM_THREADS", std::to_string(count).c_str(), 1); }
  ~Threads() { unsetenv("DREM_NUM_THREADS"); }
};

// How often each of n tasks ran.
std::vector<int> runs_of(std::size_t n) {
  std::vector<std::atomic<int>> runs(n);
  drem::run_tasks(n, true, [&](std::size_t k) { ++runs[k]; });
  return std::vector<int>(runs.begin(), runs.end());
}

TEST(Parallel, EveryTaskRunsOnceWhateverTheThreadsAndCallers) {
  for (int threads : {1, 2, 3, 8}) {
    const Threads setting(threads);
    for (std::size_t n : {0, 1, 2, 7, 1000}) {
      EXPECT_EQ(runs_of(n), std::vector<int>(n, 1)) << threads << " threads, " << n << " tasks";
    }
    // Three callers at once share the helpers.
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c) {
      callers.emplace_back([] {
        for (int repeat = 0; repeat < 20; ++repeat) EXPECT_EQ(runs_of(300), std::vector<int>(300, 1));
      });
    }
    for (std::thread& caller : callers) caller.join();
  }
}

TEST(Parallel, AnErrorComesBackOnceEveryTakenTaskIsFinished) {
  const Threads setting(3);
  std::atomic<int> running{0};
  try {
    drem::run_tasks(200, true, [&](std::size_t k) {
      ++running;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --running;
      if (k == 5) throw std::domain_error("task 5");
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::domain_error& error) {
    EXPECT_STREQ(error.what(), "task 5");
  }
  EXPECT_EQ(running, 0);
}

TEST(Parallel, TheCallerDoesNotWaitForABusyHelper) {
  const Threads setting(2);  // one helper
  // Another caller's job holds the helper: both of its tasks wait for `release`.
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::thread other([&] {
    drem::run_tasks(2, true, [&](std::size_t) {
      ++started;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (started < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(started, 2) << "the helper never took the other job's task";
  const auto start = Clock::now();
  EXPECT_EQ(runs_of(100), std::vector<int>(100, 1));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  release = true;
  other.join();
}

TEST(Parallel, AForkedChildRunsItsTasksAlone) {
  const Threads setting(3);
  runs_of(100);  // helpers exist, asleep
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);  // a deadlock fails the test instead of hanging it
    _exit(runs_of(1000) == std::vector<int>(1000, 1) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
