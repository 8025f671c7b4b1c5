/*
 * Drives the switch settings, the address opener and the autostart switch mostly as commands, the
 * way the application dispatches them. A fake app holds the managed store, the helper dispatches
 * one recorded call and flattens its outcome into text, and the tests compare that text with JSON
 * or with a rejection prefix. Address checks mainly call the checking function directly, because
 * the command is used here only with input it refuses. Files and environment variables point into
 * scratch folders, so saved settings and the autostart entry can be inspected on disk.
 */
#include "preferences.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "config.h"
#include "fake_app.h"
#include "files.h"
#include "scoped_env.h"

namespace quorel {
namespace {

using json = shell::Json;
using testing::FakeApp;
using testing::RecordedCall;
using testing::ScopedEnv;
using testing::ScratchDir;

// What a command answered: its JSON as text, or "rejected: " and the error.
std::string invoke(FakeApp& app, const std::string& command, json args = json::object()) {
  RecordedCall call(app, command, shell::Body{std::move(args)});
  EXPECT_TRUE(invoke_dispatch(call.call)) << command;
  // The answer is an optional holding a result. An unanswered call has to leave here, since the
  // next line dereferences that optional.
  if (!call.answer->has_value()) return "no answer";
  const Result<shell::Body>& answer = **call.answer;
  if (!answer) return "rejected: " + answer.error();
  // The text is JSON, so a command without a value gives "null". A body of another kind makes
  // std::get throw, which fails the test.
  return std::get<json>(*answer).dump();
}

TEST(SwitchSettings, OnlyABooleanFalseTurnsThemOff) {
  // The first member is the stored value: nullopt leaves the key out, while a JSON null stores the
  // key with null in it. Both must read as on.
  const std::pair<std::optional<nlohmann::json>, const char*> cases[] = {
      {std::nullopt, "true"},
      {nlohmann::json(true), "true"},
      {nlohmann::json(false), "false"},
      {nlohmann::json("false"), "true"},
      {nlohmann::json(0), "true"},
      {nlohmann::json(nullptr), "true"},
      {nlohmann::json::array(), "true"},
  };
  for (const char* key : {"alwaysShowOverlay", "auto_update_enabled"}) {
    // The key is a char pointer; wrapping one side in std::string compares the text instead of the
    // addresses.
    const std::string getter = key == std::string("alwaysShowOverlay") ? "get_always_show_overlay" : "get_auto_update_enabled";
    for (const auto& [value, answer] : cases) {
      FakeApp app;
      nlohmann::json values = nlohmann::json::object();
      if (value) values[key] = *value;
      app.manage(std::make_shared<ConfigStore>("unused.json", values));
      EXPECT_EQ(invoke(app, getter), answer) << key << " = " << (value ? value->dump() : "absent");
    }
  }
}

TEST(SwitchSettings, SettersSaveOrReportTheStoreError) {
  ScratchDir dir("quorel-preferences");
  FakeApp app;
  auto store = std::make_shared<ConfigStore>(dir / "config.json", nlohmann::json::object());
  app.manage(store);
  EXPECT_EQ(invoke(app, "set_always_show_overlay", {{"enabled", false}}), R"({"success":true,"error":null})");
  EXPECT_EQ(invoke(app, "set_auto_update_enabled", {{"enabled", false}}), "null");
  // Comparing parsed JSON ignores key order and spacing. Finding both keys shows that the second
  // save kept what the first one wrote.
  EXPECT_EQ(nlohmann::json::parse(testing::read_bytes(dir / "config.json")),
            (nlohmann::json{{"alwaysShowOverlay", false}, {"auto_update_enabled", false}}));
  EXPECT_EQ(invoke(app, "get_always_show_overlay"), "false");
  EXPECT_EQ(invoke(app, "get_auto_update_enabled"), "false");

  // A store that cannot be written keeps nothing of the change; the overlay answers the failure as
  // a result, the update switch as a rejection.
  FakeApp broken;
  // A plain file stands where the store needs a folder, so the save fails whatever permissions the
  // test runs with.
  testing::write_bytes(dir / "file", "x");
  broken.manage(std::make_shared<ConfigStore>(dir / "file" / "config.json", nlohmann::json::object()));
  // Parsing is part of the check: a text starting with "rejected: " is not JSON and would throw
  // here.
  const json overlay = json::parse(invoke(broken, "set_always_show_overlay", {{"enabled", false}}));
  EXPECT_EQ(overlay["success"], false);
  EXPECT_TRUE(overlay["error"].is_string() && !overlay["error"].get<std::string>().empty()) << overlay;
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the error open.
  EXPECT_EQ(invoke(broken, "set_auto_update_enabled", {{"enabled", false}}).rfind("rejected: ", 0), 0u);
  // The store began empty, which reads as true; a false here would mean the failed change had
  // stayed in memory.
  EXPECT_EQ(invoke(broken, "get_always_show_overlay"), "true");
  EXPECT_EQ(invoke(broken, "get_auto_update_enabled"), "true");

  // Setters are stricter than getters: a text in place of a boolean is refused, not converted.
  EXPECT_EQ(invoke(app, "set_always_show_overlay", {{"enabled", "true"}}).rfind("rejected: invalid args `enabled`", 0), 0u);
}

TEST(OpenUrl, AcceptsOnlyHttpAndHttpsAfterTrimming) {
  const std::pair<const char*, const char*> cases[] = {
      {"  HTTPS://Example.COM/Path?Q=A  ", "HTTPS://Example.COM/Path?Q=A"},
      {"http://", "http://"},
      {"https://quorel.app", "https://quorel.app"},
      {"HtTp://x", "HtTp://x"},
      {"\u00A0\u3000https://example.com/\u2003\t\n", "https://example.com/"},
      {"\u200Bhttps://example.com", nullptr},  // zero-width space is no white space
      {"mailto:someone@example.com", nullptr},
      {"file:///etc/passwd", nullptr},
      {"ftp://example.com", nullptr},
      {"javascript:alert(1)", nullptr},
      {"example.com", nullptr},
      {"www.example.com/https://", nullptr},
      {"https:/example.com", nullptr},
      {"http", nullptr},
      {"", nullptr},
      {"\u0130https://x", nullptr},  // not ASCII: no lower-casing makes it a scheme
  };
  for (const auto& [url, opened] : cases) {
    auto answer = openable_url(url);
    if (opened == nullptr) {
      ASSERT_FALSE(answer) << url;
      EXPECT_EQ(answer.error(), "refusing to open a non-http(s) URL");
    } else {
      ASSERT_TRUE(answer) << url;
      EXPECT_EQ(*answer, opened);
    }
  }
}

// U+0080 to U+009F take two bytes in UTF-8, so looking for single bytes below 0x20 misses them.
// The lead byte alone does not decide either: U+009B is C2 9B and must be refused, while U+00A9 is
// C2 A9 and must pass.
TEST(OpenUrl, RefusesAnAddressHoldingControlCharacters) {
  // Inside the address: trimming takes only the ends, and a browser may split the address at these.
  const std::string urls[] = {"https://example.com/a\nhttps://evil.test", "https://example.com/\r\nx", "https://x/\ty",
                                std::string("https://x/\0y", 11), "https://x/\x1b[31m", "https://x/\x7f",
                                "https://x/\u0085next", "https://x/\u009b"};
  for (const std::string& url : urls) {
    auto answer = openable_url(url);
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error(), "refusing to open a URL holding control characters");
  }
  // Letters past the C1 block that share its lead byte stay allowed.
  EXPECT_EQ(openable_url("https://x/\u00a9\u00e9"), "https://x/\u00a9\u00e9");
}

TEST(OpenUrl, RefusalRejectsTheCall) {
  FakeApp app;
  EXPECT_EQ(invoke(app, "open_url", {{"url", "file:///etc/passwd"}}), "rejected: refusing to open a non-http(s) URL");
  EXPECT_EQ(invoke(app, "open_url", {{"url", 5}}).rfind("rejected: invalid args `url` for command `open_url`", 0), 0u);
}

// Members are built in declaration order and destroyed in reverse: the folder must come first
// because both variables take their value from its path, and it outlasts them. Without the
// variables the commands would work on the autostart folder of whoever runs the tests.
class AutoStartCommands : public ::testing::Test {
 protected:
  ScratchDir scratch_{"quorel-autostart-commands"};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", scratch_.path().string()};
  ScopedEnv data_home_{"XDG_DATA_HOME", (scratch_.path() / "data").string()};  // the entry's icon
};

TEST_F(AutoStartCommands, SwitchTheEntryAndAnswerFailuresAsResults) {
  FakeApp app;
  const auto entry = scratch_ / "autostart" / "com.quorel.app.desktop";
  EXPECT_EQ(invoke(app, "get_auto_start"), "false");
  EXPECT_EQ(invoke(app, "set_auto_start", {{"enabled", true}}), R"({"success":true,"error":null})");
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(invoke(app, "get_auto_start"), "true");

  // Neither the text "false" nor a missing argument may count as switching off, so the entry must
  // still exist after both calls.
  EXPECT_EQ(invoke(app, "set_auto_start", {{"enabled", "false"}}).rfind("rejected: invalid args `enabled` for command `set_auto_start`", 0), 0u);
  EXPECT_EQ(invoke(app, "set_auto_start", json::object()).rfind("rejected: invalid args `enabled` for command `set_auto_start`", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(entry));

  EXPECT_EQ(invoke(app, "set_auto_start", {{"enabled", false}}), R"({"success":true,"error":null})");
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Switching off with no entry left is a success, so callers need not ask for the state first.
  EXPECT_EQ(invoke(app, "set_auto_start", {{"enabled", false}}), R"({"success":true,"error":null})");

  // An entry that cannot be read, or a folder that cannot hold one, answers false or success false.
  std::filesystem::create_directories(entry);
  // A folder now sits at the entry's own path. The path exists, yet the answer is false, so
  // existence alone does not count as switched on.
  EXPECT_EQ(invoke(app, "get_auto_start"), "false");
  const json refused = json::parse(invoke(app, "set_auto_start", {{"enabled", true}}));
  EXPECT_EQ(refused["success"], false);
  EXPECT_NE(refused["error"].get<std::string>().find(entry.string()), std::string::npos) << refused;
}

}  // namespace
}  // namespace quorel
