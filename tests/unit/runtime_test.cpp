#include "shell/runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard.h"
#include "config.h"
#include "download.h"
#include "engine.h"
#include "enhancer.h"
#include "eula.h"
#include "fake_app.h"
#include "fake_clipboard.h"
#include "fake_secrets.h"
#include "files.h"
#include "loopback_server.h"
#include "oauth.h"
#include "tiny_model.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeApp;

// Holds each caller until `count` of them have arrived, within a bound; false when they never did.
class Gathering {
 public:
  explicit Gathering(int count) : count_(count) {}
  bool arrive_and_wait() {
    std::unique_lock held(lock_);
    ++arrived_;
    all_arrived_.notify_all();
    return all_arrived_.wait_for(held, 10s, [&] { return arrived_ == count_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable all_arrived_;
  const int count_;
  int arrived_ = 0;
};

// Each pool runs work up to its limit side by side: every piece waits for all the others to have
// started.
TEST(Pools, RunAsMuchAtOnceAsTheirLimit) {
  constexpr int kPieces = 6;
  struct Case {
    const char* pool;
    std::function<std::future<bool>(shell::Runtime&, std::function<bool()>)> run;
  };
  const Case cases[] = {
      {"tasks",
       [](shell::Runtime& runtime, std::function<bool()> piece) {
         auto done = std::make_shared<std::promise<bool>>();
         auto result = done->get_future();
         runtime.spawn([done, piece] { done->set_value(piece()); });
         return result;
       }},
      {"blocking", [](shell::Runtime& runtime, std::function<bool()> piece) { return runtime.spawn_blocking(piece); }},
  };
  for (const Case& c : cases) {
    shell::Runtime runtime(kPieces);
    Gathering all(kPieces);
    std::vector<std::future<bool>> pieces;
    for (int i = 0; i < kPieces; ++i) pieces.push_back(c.run(runtime, [&all] { return all.arrive_and_wait(); }));
    for (auto& piece : pieces) EXPECT_TRUE(piece.get()) << c.pool;
  }
}

// Tasks that wait leave room for the tasks behind them.
TEST(Tasks, AWaitingTaskKeepsNoOtherFromStarting) {
  shell::Runtime runtime(4);
  std::promise<void> release;
  auto held = release.get_future().share();
  std::atomic<int> waits_ended{0};
  for (int i = 0; i < 2; ++i) {
    runtime.spawn([held, &waits_ended] {
      held.wait_for(30s);
      ++waits_ended;
    });
  }
  std::promise<void> ran;
  const auto started = Clock::now();
  runtime.spawn([&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(waits_ended.load(), 0);  // both were still waiting
  release.set_value();
  const auto deadline = Clock::now() + 30s;
  while (waits_ended.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waits_ended.load(), 2);
}

// Tasks filling their whole pool, each waiting for a blocking job: the jobs never queue behind the
// tasks that wait for them.
TEST(Tasks, TasksWaitingForBlockingJobsNeverStarveThem) {
  constexpr int kLimit = 2;
  shell::Runtime runtime(kLimit);
  Gathering all(kLimit);
  std::vector<std::future<bool>> tasks;
  for (int i = 0; i < kLimit; ++i) {
    auto done = std::make_shared<std::promise<bool>>();
    tasks.push_back(done->get_future());
    runtime.spawn([&runtime, &all, done] {
      all.arrive_and_wait();  // the pool is full
      auto job = runtime.spawn_blocking([] { return true; });
      done->set_value(job.wait_for(10s) == std::future_status::ready && job.get());
    });
  }
  for (auto& task : tasks) EXPECT_TRUE(task.get());
}

// A server that answers the first download request with 500 and then never answers anything until
// released: a download in its back-off and retry, and an enhancer request, both stalled.
class StalledServer {
 public:
  StalledServer()
      : server_([this](httplib::Server& routes) {
          auto stall = [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock held(lock_);
            ++stalled_;
            changed_.notify_all();
            changed_.wait_for(held, 120s, [&] { return released_; });
            response.status = 503;
          };
          routes.Get("/model/tokens.txt", [this, stall](const httplib::Request& request, httplib::Response& response) {
            {
              std::lock_guard held(lock_);
              if (downloads_++ == 0) {
                response.status = 500;
                return;
              }
            }
            stall(request, response);
          });
          routes.Post("/api/v1/chat/completions", stall);
        }) {}
  ~StalledServer() { release(); }

  std::string base() const { return server_.base(); }
  bool wait_stalled(int count) {
    std::unique_lock held(lock_);
    return changed_.wait_for(held, 30s, [&] { return stalled_ >= count; });
  }
  void release() {
    std::lock_guard held(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int downloads_ = 0;
  int stalled_ = 0;
  bool released_ = false;
  testing::LoopbackServer server_;  // last: stops before what its handlers use goes
};

shell::Bytes pcm(const std::vector<float>& samples) {
  shell::Bytes bytes(samples.size() * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());  // this machine is little-endian
  return bytes;
}

// With a sign-in waiting for the browser, a download retrying against a stalled server and an
// enhancer request to a stalled server all under way, the dictation's own commands still start at
// once.
TEST(LongWaits, DictationCommandsStartWhileTheyRun) {
  shell::Runtime runtime(32);
  StalledServer stalled;
  testing::ScratchDir scratch("quorel-long-waits");
  auto secrets = testing::install_fake_secret_store();
  secrets->items[{"Quorel", "eula_acceptance"}] = serialize_acceptance_record({eula_hash(), 1700000000, "2.4.0"});
  secrets->items[{"Quorel", "openrouter_api_key"}] = "sk-or-secret";
  FakeApp app(runtime);
  app.manage(std::make_shared<ConfigStore>(scratch.path() / "config.json", shell::Json::object()));
  app.manage(std::make_shared<engine::AppState>(testing::tiny_model()));
  app.manage(std::make_shared<download::DownloadController>());
  app.manage(std::make_shared<PasteDevices>(PasteDevices{std::make_shared<testing::FakeClipboard>(), std::make_shared<testing::FakeKeyboard>()}));
  ASSERT_TRUE(engine::load_model(app));

  // Started the way the dispatcher starts a task command.
  std::atomic<int> long_waits_ended{0};
  auto opened = std::make_shared<std::promise<void>>();
  OAuthSettings sign_in;
  sign_in.callback_port = 0;  // any free port: no browser ever comes back
  sign_in.open_browser = [opened](const std::string&) {
    opened->set_value();
    return Status{};
  };
  runtime.spawn([&] {
    (void)oauth_sign_in(runtime, sign_in);
    ++long_waits_ended;
  });

  download::DownloadSettings download;
  download.base_url = stalled.base() + "/model";
  download.files = {{"tokens.txt", "tokens.txt", std::string(64, '0')}};
  download.encoder_sha256 = std::string(64, '0');
  const auto model_dir = scratch.path() / "model";
  runtime.spawn([&] {
    (void)download::download_model_files(app, model_dir, app.state<download::DownloadController>(), download);
    ++long_waits_ended;
  });

  EnhancerSettings enhancer;
  enhancer.base_url = stalled.base();
  enhancer.referer = "https://example.test/quorel";
  enhancer.timeout_seconds = 100;
  runtime.spawn([&] {
    (void)enhance_transcript(app, "hello there", {}, enhancer);
    ++long_waits_ended;
  });

  ASSERT_EQ(opened->get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(stalled.wait_stalled(2));  // the download's retry (after its back-off) and the enhancer

  struct Case {
    const char* command;
    shell::Body payload;
  };
  const Case cases[] = {
      {"transcribe_pcm", shell::Body{pcm(testing::tone(440, 1.0))}},
      {"paste_text", shell::Json{{"text", "words"}}},
  };
  for (const Case& c : cases) {
    const auto started = Clock::now();
    auto answer = testing::invoke_and_wait(app, c.command, c.payload, std::chrono::seconds(60));
    const auto took = Clock::now() - started;
    ASSERT_TRUE(answer) << c.command << ": " << answer.error();
    // The long waits last a minute or more; the command must not have waited for any of them.
    EXPECT_EQ(long_waits_ended.load(), 0) << c.command;
    EXPECT_LT(took, 10s) << c.command;
  }

  OAUTH_GENERATION.fetch_add(1);
  app.state<download::DownloadController>().cancelled.store(true);
  stalled.release();
  const auto deadline = Clock::now() + 60s;
  while (long_waits_ended.load() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(long_waits_ended.load(), 3);
}

}  // namespace
}  // namespace quorel
