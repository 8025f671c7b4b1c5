#include "platform/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;

// A main thread that has not come round to its queue yet: closures wait in `queue` until run.
struct StalledMain {
  std::deque<std::function<void()>> queue;
  PostToMain post() {
    return [this](std::function<void()> work) { queue.push_back(std::move(work)); };
  }
};

TEST(CallOnMain, AnswersWhatTheMainThreadComputed) {
  std::thread::id ran_on;
  PostToMain post = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  auto answer = call_on_main<int>(post, [&] {
    ran_on = std::this_thread::get_id();
    return 42;
  }, Clock::now() + 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 42);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// A keystroke or clipboard write must never happen after its caller has reported a failure.
TEST(CallOnMain, WorkTheMainThreadDidNotTakeUpInTimeNeverRuns) {
  StalledMain main;
  std::atomic<bool> ran = false;
  const auto started = Clock::now();
  auto answer = call_on_main<int>(main.post(), [&] {
    ran = true;
    return 1;
  }, Clock::now() + 50ms);
  EXPECT_FALSE(answer);
  EXPECT_GE(Clock::now() - started, 50ms);
  ASSERT_EQ(main.queue.size(), 1u);
  main.queue.front()();  // the main loop comes round at last
  EXPECT_FALSE(ran);
}

TEST(CallOnMain, WorkAlreadyRunningAtTheDeadlineIsWaitedFor) {
  std::atomic<bool> finished = false;
  PostToMain post = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  auto answer = call_on_main<int>(post, [&] {
    std::this_thread::sleep_for(100ms);
    finished = true;
    return 7;
  }, Clock::now() + 20ms, 5s);
  EXPECT_TRUE(finished);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 7);
}

}  // namespace
}  // namespace quorel::platform
