#include "updater.h"

#include <gtest/gtest.h>

#include "files.h"

#include <algorithm>
#include <chrono>
#include <compare>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "asset_host_stand_in.h"
#include "config.h"
#include "fake_app.h"
#include "lib.h"
#include "scoped_env.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::AssetHostStandIn;
using testing::FakeApp;
using testing::ScopedEnv;

// The clock stands still at this many seconds unless a test moves it. Table entries are worked out
// from it: 1'799'999'999.5, for example, lies half a second before it.
constexpr std::uint64_t kNow = 1'800'000'000;

// The search goes on one character after the start of each hit, so overlapping hits count too:
// "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Folds both outcomes into one text so that a single table can list accepted and refused inputs.
// The prefix cannot be mistaken for a version, because a version starts with a digit.
std::string parsed(std::string_view text) {
  auto version = parse_semantic_version(text);
  return version ? to_string(*version) : "error:" + version.error();
}

TEST(SemanticVersions, ParseByTheGrammarAndWriteBackTheSameText) {
  // Three groups share the table: texts that must come back unchanged, texts that end too early,
  // and texts with a wrong character or zero. The 23-digit major number exceeds 64 bits and must
  // still return digit for digit. A leading zero is refused in the three main numbers and in a
  // numeric pre-release identifier such as 01, but build metadata such as 007 keeps it. The é is
  // two bytes in UTF-8, yet the message has to name the whole character.
  const std::pair<const char*, const char*> cases[] = {
      {"2.4.0", "2.4.0"},
      {"0.0.0", "0.0.0"},
      {"1.0.0-alpha.1", "1.0.0-alpha.1"},
      {"1.0.0-0.3.7", "1.0.0-0.3.7"},
      {"1.0.0-x.7.z.92", "1.0.0-x.7.z.92"},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
      {"1.0.0-alpha+001", "1.0.0-alpha+001"},
      {"1.0.0+20130313144700", "1.0.0+20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", "1.0.0-beta+exp.sha.5114f85"},
      {"1.0.0+21AF26D3----117B344092BD", "1.0.0+21AF26D3----117B344092BD"},
      {"99999999999999999999999.0.0", "99999999999999999999999.0.0"},
      {"", "error:unexpected end of input while parsing major version number"},
      {"2.5", "error:unexpected end of input after minor version number"},
      {"2", "error:unexpected end of input after major version number"},
      {"2.5.", "error:unexpected end of input while parsing patch version number"},
      {"V2.5.0", "error:unexpected character 'V' while parsing major version number"},
      {"v2.5.0", "error:unexpected character 'v' while parsing major version number"},
      {" 2.5.0", "error:unexpected character ' ' while parsing major version number"},
      {"2.5.0 ", "error:unexpected character ' ' after patch version number"},
      {"2.5.0\n", "error:unexpected character '\n' after patch version number"},
      {"2.5.0é", "error:unexpected character 'é' after patch version number"},
      {"2.5.0.1", "error:unexpected character '.' after patch version number"},
      {"2,5,0", "error:unexpected character ',' after major version number"},
      {"02.5.0", "error:invalid leading zero in major version number"},
      {"2.05.0", "error:invalid leading zero in minor version number"},
      {"2.5.00", "error:invalid leading zero in patch version number"},
      {"-2.5.0", "error:unexpected character '-' while parsing major version number"},
      {"2.5.0-", "error:empty identifier segment in pre-release version"},
      {"2.5.0-a..b", "error:empty identifier segment in pre-release version"},
      {"2.5.0-+b", "error:empty identifier segment in pre-release version"},
      {"2.5.0-01", "error:invalid leading zero in pre-release version identifier"},
      {"2.5.0-rc_1", "error:unexpected character '_' in pre-release version"},
      {"2.5.0+", "error:empty identifier segment in build metadata"},
      {"2.5.0+a+b", "error:unexpected character '+' in build metadata"},
      {"2.5.0+007", "2.5.0+007"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(parsed(input), expected) << "input: " << input;
}

// Both texts are expected to be valid versions. The result reads from a to b, so less means that a
// ranks below b.
std::strong_ordering order(std::string_view a, std::string_view b) {
  auto left = parse_semantic_version(a);
  auto right = parse_semantic_version(b);
  EXPECT_TRUE(left && right) << a << " / " << b;
  return compare_versions(*left, *right);
}

// The standard gives build metadata no say in precedence. Here it breaks the tie, so 1.0.0+1 ranks
// above 1.0.0 and still below 1.0.1-0. Numeric identifiers go by value, which puts beta.2 before
// beta.11, and they rank below identifiers with letters.
TEST(SemanticVersions, RankInPrecedenceOrderWithBuildMetadataAboveItsRelease) {
  // Each ranks strictly above the one before it: the precedence examples of Semantic Versioning 2.0.0,
  // then build metadata, then numbers far past 64 bits.
  const char* ascending[] = {
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.0+1",
      "1.0.0+2",
      "1.0.0+10",
      "1.0.0+a",
      "1.0.0+a.1",
      "1.0.1-0",
      "1.0.1",
      "1.9.0",
      "1.10.0",
      "1.10.1",
      "2.0.0",
      "10.0.0",
      "18446744073709551615.0.0",
      "18446744073709551616.0.0",
      "99999999999999999999999.0.0",
      "100000000000000000000000.0.0-alpha.18446744073709551615",
      "100000000000000000000000.0.0-alpha.18446744073709551616",
      "100000000000000000000000.0.0-alpha.99999999999999999999999999",
  };
  const std::size_t count = std::size(ascending);
  // Compares each entry with itself and with every later one, in both directions. Checking
  // neighbours alone would miss an order that is not transitive or not symmetric.
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(order(ascending[i], ascending[i]), std::strong_ordering::equal) << ascending[i];
    for (std::size_t j = i + 1; j < count; ++j) {
      EXPECT_EQ(order(ascending[i], ascending[j]), std::strong_ordering::less) << ascending[i] << " < " << ascending[j];
      EXPECT_EQ(order(ascending[j], ascending[i]), std::strong_ordering::greater)
          << ascending[j] << " > " << ascending[i];
    }
  }
  // Leading zeros are allowed in build metadata only; equal values still tell distinct texts apart.
  EXPECT_EQ(order("1.0.0+01", "1.0.0+1"), std::strong_ordering::greater);
  // The values 2 and 10 differ, so they decide and the extra zero does not matter. It counts only
  // when the values are equal, as with 01 and 1 above.
  EXPECT_EQ(order("1.0.0+02", "1.0.0+10"), std::strong_ordering::less);
}

TEST(UpdateInfoRecord, KeepsItsKeyOrderAndWritesNoneAsNull) {
  // The quotes in the address must come out escaped, while the ampersand and the equals signs stay
  // as they are.
  const UpdateInfo info{true, "2.4.0", "2.5.0", "https://example.test/dl?a=1&b=\"2\""};
  EXPECT_EQ(
      serialize_update_info(info),
      R"({"available":true,"current_version":"2.4.0","latest_version":"2.5.0","download_url":"https://example.test/dl?a=1&b=\"2\""})");
  EXPECT_EQ(serialize_update_info(std::nullopt), "null");
  EXPECT_EQ(respond_update_info(std::nullopt), shell::Json(nullptr));
  // Both routes must give the same text, key order included. An object with sorted keys would fail
  // here, since download_url would then come before latest_version.
  EXPECT_EQ(respond_update_info(info).dump(), serialize_update_info(info));
}

TEST(UpdateBuildSettings, AreNoneOrHttpAddresses) {
  // An empty version address is a valid setting and means that there is nothing to ask; the
  // download page has no such exception.
  EXPECT_TRUE(version_url().empty() || version_url().starts_with("http")) << version_url();
  EXPECT_TRUE(download_page_url().starts_with("https://")) << download_page_url();
}

// Members are destroyed in reverse order of declaration, so the store and the application go
// before the folder and the host they work with. The clock in the settings refers to this fixture
// and must not be called after it is gone.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure during set-up keeps the test body from running, so no test goes on without a
    // running host.
    ASSERT_TRUE(host_.running());
    settings_.url = host_.url("/version.json");
    // The function reads the member anew on each call, so a test moves time simply by assigning
    // now_.
    settings_.now = [this] { return now_; };
    settings_.startup_delay = 0ms;
    use_settings(json::object());
  }

  // A fresh application whose settings start as `values`.
  void use_settings(json values) {
    // The check finds the settings store and the pending update through the application, so both
    // have to be registered before it runs. The values go straight into the store and no file is
    // written, which is why a missing config.json later proves that nothing was saved. A file left
    // by an earlier case is not removed here.
    app_ = std::make_unique<FakeApp>();
    store_ = std::make_shared<ConfigStore>(dir_ / "config.json", std::move(values));
    app_->manage(store_);
    app_->manage(std::make_shared<PendingUpdate>());
  }

  // The body is built as JSON rather than pasted together, so quotes, line feeds and control
  // characters in a version arrive properly escaped.
  void serve_version(const std::string& version) {
    host_.serve("/version.json", 200, json{{"version", version}}.dump());
  }

  std::optional<json> stored(const std::string& key) { return config_get(*store_, key); }

  // Returns a copy made under the lock, because a spawned check may set the update from another
  // thread while a test is polling. The caller can use the copy without holding the lock.
  std::optional<UpdateInfo> pending() {
    PendingUpdate& state = pending_update_state(*app_);
    std::lock_guard guard(state.lock);
    return state.info;
  }

  // Reads what is on disk, not what the store holds in memory. A missing file gives JSON null,
  // which stays distinct from a file with an empty object.
  json file_settings() {
    std::ifstream in(dir_ / "config.json");
    if (!in) return nullptr;
    return json::parse(in);
  }

  // Nothing at all written: no time, no kept update, no event, no file.
  void expect_nothing_written(const std::string& label) {
    // Looks at each place where a check can leave a trace. It is meant for cases that began
    // without a stored time, without a pending update and without a settings file.
    EXPECT_FALSE(stored("last_update_check")) << label;
    EXPECT_FALSE(pending()) << label;
    EXPECT_TRUE(app_->events.empty()) << label;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json")) << label;
  }

  AssetHostStandIn host_;
  testing::ScratchDir dir_{"quorel-updater"};
  UpdateCheckSettings settings_;
  std::uint64_t now_ = kNow;
  std::unique_ptr<FakeApp> app_;
  // Shares ownership with the application, so tests can read settings directly. A test that wants
  // the store gone has to drop this handle as well.
  std::shared_ptr<ConfigStore> store_;
};

TEST_F(UpdateCheckTest, DecidesWhenToCheckAtTheBoundaries) {
  serve_version("2.4.0");
  // How the stored time was written: in memory a signed integer, read back from the file unsigned.
  const auto from_file = [](std::uint64_t seconds) { return json::parse(std::to_string(seconds)); };
  // The two JSON values compare equal but carry different number types, so code that accepted just
  // one of them would treat the other as never checked. The signed form is also the one that can
  // hold -5.
  const auto in_memory = [](std::int64_t seconds) { return json(seconds); };
  struct Case {
    const char* name;
    bool manual;
    json settings;
    bool checks;
  };
  // The waiting time is 30 days: 30 times 86,400 is 2,592,000 seconds. At one second less the
  // automatic check is skipped, and at exactly that age it runs. Only the boolean false switches
  // it off; other types leave it on. The fraction lies half a second before the clock, so it would
  // block the check if it were taken as a time. A manual check ignores both the switch and the
  // stored time.
  const Case cases[] = {
      {"automatic, never checked", false, json::object(), true},
      {"automatic, 2,591,999 s ago (file)", false, {{"last_update_check", from_file(kNow - 2'591'999)}}, false},
      {"automatic, 2,591,999 s ago (memory)", false, {{"last_update_check", in_memory(kNow - 2'591'999)}}, false},
      {"automatic, 2,592,000 s ago (file)", false, {{"last_update_check", from_file(kNow - 2'592'000)}}, true},
      {"automatic, 2,592,000 s ago (memory)", false, {{"last_update_check", in_memory(kNow - 2'592'000)}}, true},
      {"automatic, a second ago", false, {{"last_update_check", from_file(kNow - 1)}}, false},
      {"automatic, just now", false, {{"last_update_check", from_file(kNow)}}, false},
      {"automatic, in the future", false, {{"last_update_check", from_file(kNow + 5'000'000)}}, false},
      {"automatic, negative time counts as never", false, {{"last_update_check", in_memory(-5)}}, true},
      {"automatic, fraction counts as never", false, {{"last_update_check", 1'799'999'999.5}}, true},
      {"automatic, text counts as never", false, {{"last_update_check", std::to_string(kNow)}}, true},
      {"automatic, switched off", false, {{"auto_update_enabled", false}}, false},
      {"automatic, switched on", false, {{"auto_update_enabled", true}}, true},
      {"automatic, text \"false\" is not off", false, {{"auto_update_enabled", "false"}}, true},
      {"automatic, 0 is not off", false, {{"auto_update_enabled", 0}}, true},
      {"automatic, null is not off", false, {{"auto_update_enabled", nullptr}}, true},
      {"manual, off and checked a second ago",
       true,
       {{"auto_update_enabled", false}, {"last_update_check", from_file(kNow - 1)}},
       true},
      {"manual, last check in the future", true, {{"last_update_check", from_file(kNow + 100)}}, true},
  };
  for (const auto& c : cases) {
    use_settings(c.settings);
    // Taken before the run, so that a skipped check can be shown to leave the setting as it was,
    // whether absent, negative or of another type.
    const std::optional<json> before = stored("last_update_check");
    // The host keeps counting over the whole table, so only the difference tells whether this case
    // sent a request.
    const int hits = host_.hits("/version.json");
    auto outcome = run_update_check(*app_, c.manual, settings_);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    // The outcome has two layers: an error means that the check failed, while a success with an
    // empty optional means that it was skipped.
    EXPECT_EQ(outcome->has_value(), c.checks) << c.name;
    EXPECT_EQ(host_.hits("/version.json") - hits, c.checks ? 1 : 0) << c.name;
    if (c.checks) {
      EXPECT_EQ(stored("last_update_check"), json(kNow)) << c.name;
    } else {
      EXPECT_EQ(stored("last_update_check"), before) << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json")) << c.name;
    }
    // The next case uses the same path. Without this removal, the file saved by a case that checks
    // would make a following skipped case look as if it had written one.
    std::filesystem::remove(dir_ / "config.json");
  }
}

TEST_F(UpdateCheckTest, TimeInTheFutureBlocksUntilThirtyDaysAfterIt) {
  serve_version("2.4.0");
  // A stored time ahead of the clock is used as it stands, not discarded. The wait counts from it:
  // 2,591,999 seconds after it is still too early, and one second later the check runs.
  const std::uint64_t stored_time = kNow + 1000;
  for (const auto& [now, checks] :
       {std::pair{kNow + 1000 + 2'591'999, false}, std::pair{kNow + 1000 + 2'592'000, true}}) {
    use_settings({{"last_update_check", stored_time}});
    now_ = now;
    auto outcome = run_update_check(*app_, false, settings_);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->has_value(), checks) << now;
  }
}

TEST_F(UpdateCheckTest, ComparesTheServedVersionWithTheRunningOne) {
  struct Case {
    const char* served;
    std::string expect;  // "<available> <latest_version>" or "error:" and the whole text
  };
  // Lower-case v characters at the front are dropped, even two of them, and the reported version
  // is the text without them. A lone "v" therefore leaves nothing to parse, and "V" is refused.
  // Blanks are not trimmed. Only a version that ranks above 2.4.0 is available: 2.4.0+7 is,
  // through its build metadata, while 2.4.0-rc.1 is not, and neither is 2.3 with a huge patch
  // number, because the minor number decides first.
  const Case cases[] = {
      {"2.5.0", "true 2.5.0"},
      {"v2.5.0", "true 2.5.0"},
      {"vv2.5.0", "true 2.5.0"},
      {"V2.5.0", "error:invalid version from server: unexpected character 'V' while parsing major version number"},
      {"2.5", "error:invalid version from server: unexpected end of input after minor version number"},
      {"v", "error:invalid version from server: unexpected end of input while parsing major version number"},
      {"2.5.0 ", "error:invalid version from server: unexpected character ' ' after patch version number"},
      {"2.4.0", "false 2.4.0"},
      {"v2.4.0", "false 2.4.0"},
      {"2.5.0-beta.1", "true 2.5.0-beta.1"},
      {"2.4.0-rc.1", "false 2.4.0-rc.1"},
      {"2.4.0-0", "false 2.4.0-0"},
      {"v2.4.0-rc.1+7", "false 2.4.0-rc.1+7"},
      {"2.4.0-zzz.999", "false 2.4.0-zzz.999"},
      {"2.3.99999999999999999999", "false 2.3.99999999999999999999"},
      {"1.99.0+9", "false 1.99.0+9"},
      {"2.4.1", "true 2.4.1"},
      {"2.4.0+7", "true 2.4.0+7"},
      {"2.3.9", "false 2.3.9"},
      {"2.10.0", "true 2.10.0"},
      {"18446744073709551616.0.0", "true 18446744073709551616.0.0"},
  };
  for (const auto& c : cases) {
    use_settings(json::object());
    serve_version(c.served);
    auto outcome = run_update_check(*app_, true, settings_);
    std::string got;
    if (!outcome) {
      got = "error:" + outcome.error();
    } else {
      // The check is manual, so it must not be skipped. The optional has to hold a value before it
      // is read below.
      ASSERT_TRUE(outcome->has_value()) << c.served;
      const UpdateInfo& info = **outcome;
      got = std::string(info.available ? "true " : "false ") + info.latest_version;
      EXPECT_EQ(info.current_version, "2.4.0");
      EXPECT_EQ(info.download_url, download_page_url());
    }
    EXPECT_EQ(got, c.expect) << "served: " << c.served;
  }
}

TEST_F(UpdateCheckTest, FailedAnswersWriteNothing) {
  // The 404 and 503 answers carry a valid newer version, which shows that the status is judged
  // before the body. A repeated field is refused even when both values are the same.
  const std::pair<std::pair<int, std::string>, std::string> cases[] = {
      {{404, R"({"version":"9.0.0"})"}, "HTTP 404 Not Found"},
      {{503, R"({"version":"9.0.0"})"}, "HTTP 503 Service Unavailable"},
      {{200, ""}, "unexpected end of input"},
      {{200, R"({"version":"9.0.0"} trailing)"}, "expected end of input"},
      {{200, R"({"version":"9.0.0","version":"9.0.0"})"}, "duplicate field `version`"},
      {{200, R"({"version":9})"}, "invalid type: integer `9`, expected a string"},
      {{200, R"({"latest":"9.0.0"})"}, "missing field `version`"},
      {{200, R"(<html>offline</html>)"}, "parse error"},
  };
  for (const auto& [answer, fragment] : cases) {
    use_settings(json::object());
    host_.serve("/version.json", answer.first, answer.second);
    // Both kinds can run on the same application because a failure stores no time. Had the manual
    // run saved one, the automatic run would be skipped and the assertion below would fail.
    for (bool manual : {true, false}) {
      auto outcome = run_update_check(*app_, manual, settings_);
      ASSERT_FALSE(outcome) << answer.second;
      EXPECT_NE(outcome.error().find(fragment), std::string::npos) << outcome.error();
      expect_nothing_written(answer.second);
    }
  }
  use_settings(json::object());
  // Nothing is expected to listen on this port, so the request fails without any HTTP status. The
  // changed address stays for the rest of the test, hence its place at the end.
  settings_.url = "http://127.0.0.1:1/version.json";
  EXPECT_FALSE(run_update_check(*app_, true, settings_));
  expect_nothing_written("connection refused");
}

TEST_F(UpdateCheckTest, WithoutAnAddressNothingIsAskedAndOnlyAManualCheckSaysSo) {
  // A much newer version is on offer, so a request sent by mistake would show in the hit count and
  // in the pending update.
  serve_version("9.0.0");
  settings_.url.clear();
  use_settings({{"auto_update_enabled", true}});
  auto manual = run_update_check(*app_, true, settings_);
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), UPDATES_NOT_CONFIGURED);
  auto automatic = run_update_check(*app_, false, settings_);
  ASSERT_TRUE(automatic) << automatic.error();
  // The automatic check succeeds with an empty optional, the same answer as for a skipped one, so
  // start-up has nothing to log.
  EXPECT_FALSE(*automatic);
  ::testing::internal::CaptureStdout();
  startup_update_check(*app_, settings_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(host_.hits("/version.json"), 0);
  expect_nothing_written("no address");
}

TEST_F(UpdateCheckTest, EqualVersionStoresTheTimeAndKeepsAnEarlierUpdateWithoutAnEvent) {
  use_settings({{"auto_update_enabled", true}});
  const UpdateInfo earlier{true, "2.4.0", "2.4.5", std::string(download_page_url())};
  pending_update_state(*app_).info = earlier;
  serve_version("2.4.0");
  // The answer takes a while; the stored time is the one taken before asking.
  settings_.now = [this] { return now_++; };

  // From here on each reading of the clock is one second later than the one before, starting at
  // kNow.
  auto outcome = run_update_check(*app_, false, settings_);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? "skipped" : outcome.error());
  EXPECT_EQ(**outcome, (UpdateInfo{false, "2.4.0", "2.4.0", std::string(download_page_url())}));
  // Only the first reading equals kNow; a time from a second reading would be stored as kNow + 1.
  EXPECT_EQ(stored("last_update_check"), json(kNow));
  // The whole file is compared, so saving the time must also keep the settings that were there
  // before.
  EXPECT_EQ(file_settings(), (json{{"auto_update_enabled", true}, {"last_update_check", kNow}}));
  // An equal version does not withdraw an update found earlier, although the outcome itself says
  // that none is available.
  EXPECT_EQ(pending(), earlier);
  EXPECT_TRUE(app_->events.empty());
}

TEST_F(UpdateCheckTest, NewerVersionIsKeptAndAnnounced) {
  serve_version("v2.5.0");
  auto outcome = run_update_check(*app_, true, settings_);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? "skipped" : outcome.error());
  const UpdateInfo expected{true, "2.4.0", "2.5.0", std::string(download_page_url())};
  EXPECT_EQ(**outcome, expected);
  EXPECT_EQ(pending(), expected);
  ASSERT_EQ(app_->events.size(), 1u);
  EXPECT_EQ(app_->events[0].first, "update-available");
  // Comparing texts rather than values also fixes the key order that listeners receive.
  EXPECT_EQ(app_->events[0].second.dump(), serialize_update_info(expected));
  EXPECT_EQ(file_settings(), (json{{"last_update_check", kNow}}));

  // A later newer version replaces it; a later equal one leaves it.
  serve_version("2.6.0-rc.1");
  // This check has to be manual: the first run stored kNow and the clock has not moved, so an
  // automatic one would be skipped. The pre-release is newer than the running 2.4.0.
  ASSERT_TRUE(run_update_check(*app_, true, settings_));
  EXPECT_EQ(pending()->latest_version, "2.6.0-rc.1");
  serve_version("2.4.0");
  ASSERT_TRUE(run_update_check(*app_, true, settings_));
  EXPECT_EQ(pending()->latest_version, "2.6.0-rc.1");
  // Three checks lead to two events, since the equal version announces nothing.
  EXPECT_EQ(app_->events.size(), 2u);
}

TEST_F(UpdateCheckTest, UnwritableSettingsFileDoesNotFailTheCheck) {
  // Puts the application together by hand, because use_settings places the settings file directly
  // in the scratch folder.
  app_ = std::make_unique<FakeApp>();
  // A plain file where the settings folder should be: every save fails.
  { std::ofstream(dir_ / "blocker") << "x"; }
  store_ = std::make_shared<ConfigStore>(dir_ / "blocker" / "config.json", json::object());
  app_->manage(store_);
  app_->manage(std::make_shared<PendingUpdate>());
  serve_version("2.5.0");
  auto outcome = run_update_check(*app_, true, settings_);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? "skipped" : outcome.error());
  EXPECT_EQ(stored("last_update_check"), std::nullopt);  // a change that was not saved is not kept
  // A failed save costs only the stored time. The update is still kept and announced.
  EXPECT_TRUE(pending());
  EXPECT_EQ(app_->events.size(), 1u);
}

TEST_F(UpdateCheckTest, StartupCheckLogsOneEscapedWarnLineOnFailure) {
  struct Case {
    int status;
    std::string body;
    std::string line;  // the message part of the expected log line
  };
  // The second body decodes to a version with a real line feed and an escape character. The error
  // names just the first unexpected character, and the log writes it as a backslash and n, so the
  // text behind it cannot start a log line of its own.
  const Case cases[] = {
      {503, "", "[updater] startup check failed: HTTP 503 Service Unavailable"},
      {200, json{{"version", "2.5.0\n[2030-01-01][00:00:00][quorel_lib][WARN] forged\x1b[0m"}}.dump(),
       "[updater] startup check failed: invalid version from server: unexpected character '\\n' after patch version "
       "number"},
  };
  for (const auto& c : cases) {
    use_settings(json::object());
    host_.serve("/version.json", c.status, c.body);
    ::testing::internal::CaptureStdout();
    startup_update_check(*app_, settings_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The line feed directly after the message shows that nothing else follows on that line.
    EXPECT_NE(out.find("[quorel_lib::updater][WARN] " + c.line + "\n"), std::string::npos) << out;
    // The log target ends in "::updater]" and does not contain "[updater]", so this counts
    // messages and not targets.
    EXPECT_EQ(occurrences(out, "[updater]"), 1u) << out;
    EXPECT_EQ(out.find("forged"), std::string::npos) << out;
    expect_nothing_written(c.body);
  }

  // A skipped or successful start-up check says nothing.
  for (json settings : {json{{"auto_update_enabled", false}}, json::object()}) {
    use_settings(settings);
    serve_version("2.5.0");
    ::testing::internal::CaptureStdout();
    startup_update_check(*app_, settings_);
    EXPECT_EQ(occurrences(::testing::internal::GetCapturedStdout(), "[updater]"), 0u) << settings.dump();
  }
  // The last round ran with empty settings and found the update, so its silence belongs to a
  // successful check and not to a skipped one.
  EXPECT_TRUE(pending());
}

TEST_F(UpdateCheckTest, SpawnedStartupCheckWaitsThenChecksAutomatically) {
  serve_version("2.5.0");
  settings_.startup_delay = 300ms;
  spawn_startup_update_check(*app_, settings_);
  // Spawning must return before the delay is over. A call that waited or checked in place would
  // already have reached the host.
  EXPECT_EQ(host_.hits("/version.json"), 0);
  // Polling ends as soon as the update appears. The limit only keeps a broken check from hanging
  // the test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pending() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->latest_version, "2.5.0");
  EXPECT_EQ(host_.hits("/version.json"), 1);
}

TEST_F(UpdateCheckTest, StartupCheckOfAnEndedApplicationLetsItsThreadGoAndDoesNothing) {
  serve_version("2.5.0");
  // Enough waiting tasks to hold every thread of the test runtime's blocking pool.
  settings_.startup_delay = 10min;
  for (int i = 0; i < 4; ++i) spawn_startup_update_check(*app_, settings_);
  // Ending the application should wake the waiting tasks. The fixture's own handle to the store
  // goes too, so the fixture keeps neither of them alive.
  app_.reset();
  store_.reset();
  // This task can run only once a thread is free. Being ready within 20 seconds, against a delay
  // of ten minutes, shows that the waits were cut short.
  auto next = FakeApp::runtime().spawn_blocking([] { return true; });
  EXPECT_EQ(next.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(host_.hits("/version.json"), 0);
}

// The commands, through the dispatcher.
class UpdateCommandsTest : public UpdateCheckTest {
 protected:
  // Answers arrive from a task thread for check_for_updates, so they are handed over, not polled.
  Result<shell::Body> dispatch(const std::string& command, shell::Json args = shell::Json::object()) {
    // The time limit turns a command that gives no answer into a failure instead of a hang.
    return testing::invoke_and_wait(*app_, command, std::move(args), 20s);
  }
  // Gives answers and errors as one comparable text. A successful answer has to hold JSON.
  static std::string text(const Result<shell::Body>& answer) {
    return answer ? std::get<shell::Json>(*answer).dump() : "error:" + answer.error();
  }
};

TEST_F(UpdateCommandsTest, PendingUpdateIsReadAndCleared) {
  EXPECT_EQ(text(dispatch("get_pending_update")), "null");
  const UpdateInfo info{true, "2.4.0", "2.5.0", std::string(download_page_url())};
  pending_update_state(*app_).info = info;
  EXPECT_EQ(text(dispatch("get_pending_update")), serialize_update_info(info));
  EXPECT_EQ(text(dispatch("clear_pending_update")), "null");
  EXPECT_EQ(text(dispatch("get_pending_update")), "null");
  // Clearing twice is harmless: with nothing kept, the command gives the same null.
  EXPECT_EQ(text(dispatch("clear_pending_update")), "null");
}

TEST_F(UpdateCommandsTest, CheckForUpdatesNeedsABooleanManualAndAnswersNullWhenSkipped) {
  EXPECT_EQ(text(dispatch("check_for_updates")),
            "error:invalid args `manual` for command `check_for_updates`: missing required key manual");
  // The text "true" is not converted; only a JSON boolean passes.
  EXPECT_EQ(text(dispatch("check_for_updates", {{"manual", "true"}})),
            "error:invalid args `manual` for command `check_for_updates`: invalid type: string \"true\", expected a "
            "boolean");
  use_settings({{"auto_update_enabled", false}});
  // A skipped check answers null and not an error, and the line after it confirms that no time was
  // stored.
  EXPECT_EQ(text(dispatch("check_for_updates", {{"manual", false}})), "null");
  EXPECT_FALSE(stored("last_update_check"));
}

TEST(UpdateSetup, RegistersAnEmptyPendingUpdateRightAfterTheSettings) {
  const testing::ScratchDir root("quorel-updater-setup");
  // Must be set before the set-up runs, so that the settings are looked up in the scratch folder.
  // Declared before the application, it is also undone after the application is gone.
  const ScopedEnv config_home("XDG_CONFIG_HOME", root.path().string());
  FakeApp app;
  app.windows.push_back(std::make_unique<testing::FakeWindow>("main"));
  // Only the registration matters here; later steps may need a desktop this test does not have.
  (void)setup_app(app);
  PendingUpdate& pending = pending_update_state(app);
  // Declared after the application, the guard releases the lock before the state that owns it is
  // destroyed.
  std::lock_guard guard(pending.lock);
  EXPECT_FALSE(pending.info);
}

}  // namespace
}  // namespace quorel
