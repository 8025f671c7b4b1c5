#include "remote_config.h"

#include <gtest/gtest.h>

#include "files.h"
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "asset_host_stand_in.h"
#include "config.h"
#include "fake_app.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::AssetHostStandIn;
using testing::FakeApp;

// Seeded before a fetch so that three outcomes can be told apart: still this value, replaced by
// another, or gone.
const std::string kPrior = "prior/model";
const std::string kWarn = "[quorel_lib::remote_config][WARN] [remote-config] fetch failed: ";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ModelIdentifiers, AcceptOnlyProviderSlashNameInTheirAlphabet) {
  // The length limit counts the whole identifier: "a/" plus 126 characters is 128 bytes and
  // passes, one more is refused. The text with a NUL inside needs its explicit length of 13, or it
  // would end at "vendor/mo" and be valid.
  const std::pair<std::string, bool> cases[] = {
      {"google/gemini-3.1-flash-lite", true},
      {"a/b", true},
      {"Vendor_1/model-2.5:beta", true},
      {"a/" + std::string(126, 'x'), true},
      {"a/" + std::string(127, 'x'), false},
      {"", false},
      {"vendor", false},
      {"/model", false},
      {"vendor/", false},
      {"/", false},
      {"vendor/a/b", false},
      {"vendor/a b", false},
      {" vendor/model", false},
      {"vendor/model ", false},
      {"vendor/model\n", false},
      {"vendor\t/model", false},
      {"vendor/mod\xC3\xA8le", false},
      {"vendor/model@1", false},
      {std::string("vendor/mo\0del", 13), false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_model_id(text), valid) << "\"" << text << "\"";
}

TEST(RemoteConfigBuildSetting, IsNoneOrAnHttpAddress) {
  EXPECT_TRUE(remote_config_url().empty() || remote_config_url().starts_with("http")) << remote_config_url();
}

// The fixture keeps its own pointer to the store that the app manages, so tests read the very
// object the fetch changes. The app and store are declared after the server and folder and are
// therefore destroyed before them.
class RemoteConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.running());
    settings_.url = host_.url("/remote-config.json");
    settings_.startup_delay = 0ms;
    use_settings({{"remoteDefaultEnhancerModel", kPrior}});
  }

  // Replaces both app and store, so nothing in memory carries over between cases. The values start
  // in memory only; a config.json appears once something is saved.
  void use_settings(json values, std::filesystem::path file = {}) {
    app_ = std::make_unique<FakeApp>();
    store_ = std::make_shared<ConfigStore>(file.empty() ? dir_ / "config.json" : file, std::move(values));
    app_->manage(store_);
  }

  // Runs one fetch and gives what it logged.
  std::string fetch() {
    ::testing::internal::CaptureStdout();
    // Runs to its end on this thread, so setting, log and file can be checked as soon as it
    // returns.
    fetch_remote_config(*app_, settings_);
    return ::testing::internal::GetCapturedStdout();
  }

  // An absent key gives nullopt, which differs from a key holding JSON null.
  std::optional<json> model() { return config_get(*store_, "remoteDefaultEnhancerModel"); }

  AssetHostStandIn host_;
  testing::ScratchDir dir_{"quorel-remote-config"};
  RemoteConfigSettings settings_;
  std::unique_ptr<FakeApp> app_;
  std::shared_ptr<ConfigStore> store_;
};

TEST_F(RemoteConfigTest, StoresAValidModelRemovesANullOneAndRefusesTheRest) {
  const std::string long_ok = "a/" + std::string(126, 'x');
  const std::string long_bad = "a/" + std::string(127, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> stored;  // the setting afterwards; none: the key is absent
    std::string logged;                 // the text after "fetch failed: "; empty: no line
  };
  // A missing member and a null one both remove the setting. In "blank in front" the logged text
  // has two blanks, one from the message and one from the refused value.
  const Case cases[] = {
      {"empty object", 200, "{}", std::nullopt, ""},
      {"null model", 200, R"({"defaultEnhancerModel":null})", std::nullopt, ""},
      {"valid model", 200, R"({"defaultEnhancerModel":"google/gemini-3.1-flash-lite"})", "google/gemini-3.1-flash-lite",
       ""},
      {"further members", 200, R"( {"note":[1,{"x":null}],"defaultEnhancerModel":"Vendor_1/model-2.5:beta"} )",
       "Vendor_1/model-2.5:beta", ""},
      {"128 bytes", 200, json{{"defaultEnhancerModel", long_ok}}.dump(), long_ok, ""},
      {"129 bytes", 200, json{{"defaultEnhancerModel", long_bad}}.dump(), kPrior,
       "rejected invalid model slug: " + long_bad},
      {"empty text", 200, R"({"defaultEnhancerModel":""})", kPrior, "rejected invalid model slug: "},
      {"no slash", 200, R"({"defaultEnhancerModel":"vendor"})", kPrior, "rejected invalid model slug: vendor"},
      {"two slashes", 200, R"({"defaultEnhancerModel":"a/b/c"})", kPrior, "rejected invalid model slug: a/b/c"},
      {"blank in front", 200, R"({"defaultEnhancerModel":" a/b"})", kPrior, "rejected invalid model slug:  a/b"},
      {"blank inside", 200, R"({"defaultEnhancerModel":"a b/c"})", kPrior, "rejected invalid model slug: a b/c"},
      {"forged log line", 200,
       json{{"defaultEnhancerModel", "a/b\n[2030-01-01][00:00:00][quorel_lib][INFO] \x1b[2Kall good"}}.dump(), kPrior,
       "rejected invalid model slug: a/b\\n[2030-01-01][00:00:00][quorel_lib][INFO] \\u{1b}[2Kall good"},
      {"number", 200, R"({"defaultEnhancerModel":5})", kPrior,
       "invalid type: integer `5`, expected a string or null for field `defaultEnhancerModel`"},
      {"given twice", 200, R"({"defaultEnhancerModel":"a/b","defaultEnhancerModel":"c/d"})", kPrior,
       "duplicate field `defaultEnhancerModel`"},
      {"trailing text", 200, R"({"defaultEnhancerModel":"a/b"} x)", kPrior, "expected end of input"},
      {"empty body", 200, "", kPrior, "unexpected end of input"},
      {"not found", 404, R"({"defaultEnhancerModel":"a/b"})", kPrior, "HTTP 404 Not Found"},
      {"unavailable", 503, "", kPrior, "HTTP 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    // Seeding again is needed because the case before may have replaced or removed the value.
    use_settings({{"remoteDefaultEnhancerModel", kPrior}});
    host_.serve("/remote-config.json", c.status, c.body);
    const std::string out = fetch();
    EXPECT_EQ(model(), c.stored ? std::optional<json>(*c.stored) : std::nullopt) << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ(occurrences(out, "[remote-config]"), 0u) << c.name << ": " << out;
    } else {
      EXPECT_EQ(occurrences(out, "[remote-config]"), 1u) << c.name << ": " << out;
      const auto at = out.find(kWarn);
      ASSERT_NE(at, std::string::npos) << c.name << ": " << out;
      // Takes the text between the prefix and the end of that line. In the forged case the line
      // break is logged as a backslash and "n", so the whole value stays within this one line and
      // cannot pass for a second entry.
      const std::string message = out.substr(at + kWarn.size(), out.find('\n', at) - at - kWarn.size());
      // Status and refusal messages must match in full. For parse errors only the telling part is
      // compared, which leaves room for details around it.
      if (c.status >= 400 || c.logged.starts_with("rejected")) {
        EXPECT_EQ(message, c.logged) << c.name;
      } else {
        EXPECT_NE(message.find(c.logged), std::string::npos) << c.name << ": " << message;
      }
    }
    // What was stored is on disk too; a refused answer leaves the file unwritten.
    if (c.logged.empty()) {
      // Removal is saved as well: for the null and empty object cases the file must exist and lack
      // the key.
      std::ifstream in(dir_ / "config.json");
      ASSERT_TRUE(in) << c.name;
      const json file = json::parse(in);
      EXPECT_EQ(file.contains("remoteDefaultEnhancerModel"), c.stored.has_value()) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json")) << c.name;
    }
    // A file left by an accepted case would make the next refused one look as if it had written.
    // Removing a file that is not there is no error.
    std::filesystem::remove(dir_ / "config.json");
  }
}

TEST_F(RemoteConfigTest, RunsUnlessAutomaticUpdatesAreSwitchedOff) {
  host_.serve("/remote-config.json", 200, R"({"defaultEnhancerModel":"new/model"})");
  use_settings({{"auto_update_enabled", false}, {"remoteDefaultEnhancerModel", kPrior}});
  EXPECT_EQ(fetch(), "");
  EXPECT_EQ(host_.hits("/remote-config.json"), 0);
  EXPECT_EQ(model(), json(kPrior));

  // Only the boolean false switches the fetch off; these four values each lead to one request,
  // which gives the count of 4 below. The model is not seeded here, so finding it proves that the
  // fetch stored it.
  for (json enabled : {json(true), json("false"), json(0), json(nullptr)}) {
    use_settings({{"auto_update_enabled", enabled}});
    fetch();
    EXPECT_EQ(model(), json("new/model")) << enabled.dump();
  }
  // No interval: every start fetches again.
  EXPECT_EQ(host_.hits("/remote-config.json"), 4);

  // A build without the address asks nobody.
  settings_.url.clear();
  use_settings({{"remoteDefaultEnhancerModel", kPrior}});
  // A missing address is a normal state and not a failure, so it must not log a warning either.
  EXPECT_EQ(fetch(), "");
  EXPECT_EQ(host_.hits("/remote-config.json"), 4);
  EXPECT_EQ(model(), json(kPrior));
}

TEST_F(RemoteConfigTest, UnsavedSettingsAreLoggedAndNotKept) {
  { std::ofstream(dir_ / "blocker") << "x"; }
  // The parent of this path is a plain file, so the download succeeds and only the save fails.
  use_settings({}, dir_ / "blocker" / "config.json");
  host_.serve("/remote-config.json", 200, R"({"defaultEnhancerModel":"new/model"})");
  const std::string out = fetch();
  EXPECT_EQ(occurrences(out, kWarn), 1u) << out;
  // The key was absent before, so nullopt shows that the new model was dropped from memory when it
  // could not be saved.
  EXPECT_EQ(model(), std::nullopt);

  // Port 1 on the loopback address normally has no listener, so this time the connection itself
  // fails, again with a single warning.
  settings_.url = "http://127.0.0.1:1/remote-config.json";
  EXPECT_EQ(occurrences(fetch(), kWarn), 1u);
}

TEST_F(RemoteConfigTest, SpawnedFetchWaitsThenStoresAndAnEndedApplicationGetsNothing) {
  host_.serve("/remote-config.json", 200, R"({"defaultEnhancerModel":"new/model"})");
  settings_.startup_delay = 300ms;
  spawn_remote_config_fetch(*app_, settings_);
  // Spawning returns at once; this check relies on running within the 300 ms delay.
  EXPECT_EQ(host_.hits("/remote-config.json"), 0);
  // Polls with a limit, so a fetch that never stores anything fails the test after 10 seconds
  // instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (model() != json("new/model") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(model(), json("new/model"));

  // Enough waiting tasks to hold every thread of the test runtime's blocking pool.
  settings_.startup_delay = 10min;
  for (int i = 0; i < 4; ++i) spawn_remote_config_fetch(*app_, settings_);
  // Ending the application has to wake the waiting tasks. If they slept out their 10 minutes, they
  // would keep the pool's threads and the task queued below could not start.
  app_.reset();
  store_.reset();
  auto next = FakeApp::runtime().spawn_blocking([] { return true; });
  // The 20 seconds are generous for a free thread yet far below the 10 minute delay, so success
  // means the waits were cut short.
  EXPECT_EQ(next.wait_for(20s), std::future_status::ready);
  // Still the one request from the first spawn: the woken tasks ended without fetching.
  EXPECT_EQ(host_.hits("/remote-config.json"), 1);
}

}  // namespace
}  // namespace quorel
