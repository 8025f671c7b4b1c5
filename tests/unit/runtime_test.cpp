#include "shell/runtime.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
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

// Blocking jobs up to the limit run side by side: each waits for all the others to have started.
TEST(BlockingPool, RunsAsManyJobsAtOnceAsItsLimit) {
  constexpr int kJobs = 6;
  shell::Runtime runtime(1, kJobs);
  std::mutex lock;
  std::condition_variable arrived;
  int started = 0;
  std::vector<std::future<bool>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(runtime.spawn_blocking([&] {
      std::unique_lock held(lock);
      ++started;
      arrived.notify_all();
      return arrived.wait_for(held, 10s, [&] { return started == kJobs; });
    }));
  }
  for (auto& job : jobs) EXPECT_TRUE(job.get());
}

// Tasks that wait leave the workers to the tasks behind them.
TEST(Workers, AWaitingTaskHoldsNoWorker) {
  shell::Runtime runtime(1, 4);
  std::promise<void> release;
  auto held = release.get_future().share();
  std::atomic<int> waits_ended{0};
  for (int i = 0; i < 2; ++i) {
    runtime.spawn_waiting([held, &waits_ended] {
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

// `taskset -c 0,1` gives the program two workers: the count follows the CPUs it may run on.
TEST(Workers, CountFollowsTheCpuAffinity) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "needs three CPUs";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  unsigned seen = 0;
  std::thread pinned([&] {
    if (sched_setaffinity(0, sizeof two, &two) == 0) seen = shell::available_processors();
  });
  pinned.join();
  EXPECT_EQ(seen, 2u);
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

// With two workers, a sign-in waiting for the browser, a download retrying against a stalled server
// and an enhancer request to a stalled server all under way, the dictation's own commands still start
// at once.
TEST(TwoWorkers, DictationCommandsStartWhileLongWaitsRun) {
  shell::Runtime runtime(2, 32);
  StalledServer stalled;
  testing::ScratchDir scratch("quorel-two-workers");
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
  runtime.spawn_waiting([&] {
    (void)oauth_sign_in(runtime, sign_in);
    ++long_waits_ended;
  });

  download::DownloadSettings download;
  download.base_url = stalled.base() + "/model";
  download.files = {{"tokens.txt", "tokens.txt", std::string(64, '0')}};
  download.encoder_sha256 = std::string(64, '0');
  const auto model_dir = scratch.path() / "model";
  runtime.spawn_waiting([&] {
    (void)download::download_model_files(app, model_dir, app.state<download::DownloadController>(), download);
    ++long_waits_ended;
  });

  EnhancerSettings enhancer;
  enhancer.base_url = stalled.base();
  enhancer.referer = "https://example.test/quorel";
  enhancer.timeout_seconds = 100;
  runtime.spawn_waiting([&] {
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
