/*
 * Checks the layer between the frame's commands and the application: reading arguments from a
 * request body, dispatching by command name, answering through a resolver, and setting up
 * settings, window and tray. FakeApp takes the application's place and records exit codes, events
 * and the tray it was given, while RecordedCall pairs a call with the answer it receives. A
 * dispatch test therefore builds a call, hands it to invoke_dispatch and inspects both. The setup
 * tests point XDG_CONFIG_HOME at a scratch folder before calling setup_app, so the settings they
 * load are their own.
 */
#include "lib.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "fake_app.h"
#include "files.h"
#include "scoped_env.h"

namespace quorel {
namespace {

using json = shell::Json;
using testing::FakeApp;
using testing::FakeWindow;
using testing::RecordedCall;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_bytes;

// Malformed JSON throws here, so a typing error in a case fails the test instead of passing as a
// rejected argument.
shell::Body obj(const std::string& text) { return json::parse(text); }

struct ArgCase {
  const char* name;
  shell::Body payload;
  const char* reader;  // bool, text, optional, i32
  std::string expect;  // the value as JSON text, or "error:" and a fragment of the error
};

// Turns the readers' different result types into one string, so that a single table can hold the
// expectations for all of them. Failures get the prefix "error:", successes become JSON text.
std::string read_arg(const ArgCase& c) {
  auto show = [](auto result) -> std::string {
    if (!result) return "error:" + result.error();
    // An optional text has a second level: the read may succeed and still hold nothing, shown as
    // "null". The choice is made at compile time because `**result` would not compile for a bool
    // or an integer.
    if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, std::optional<std::string>>) {
      return *result ? json(**result).dump() : "null";
    } else {
      return json(*result).dump();
    }
  };
  // Copied into a std::string because == on two C strings would compare addresses.
  const std::string reader = c.reader;
  if (reader == "bool") return show(arg_bool(c.payload, "enabled", "set_auto_start"));
  // The limit of 8 is kept small so that the table can reach it with short texts.
  if (reader == "text") return show(arg_text(c.payload, "text", "paste_text", 8));
  if (reader == "optional") return show(arg_optional_text(c.payload, "deviceId", "start_capture", 8));
  return show(arg_i32(c.payload, "x", "save_pill_position"));
}

TEST(Arguments, ReadOrRejectNamingKeyAndCommand) {
  // Limits count bytes, not characters: "héllo, world" has 12 characters, but é takes two bytes in
  // UTF-8, which makes the 13 in its error. Exactly 8 bytes still pass and 9 do not. A wrongly
  // typed text of 5000 letters is quoted by its first 100 and an ellipsis. The integer cases sit
  // on both edges of the 32-bit range and one step beyond; 18446744073709551615 does not even fit
  // a signed 64-bit integer and must be rejected, not wrapped to -1.
  const ArgCase cases[] = {
      {"bool true", obj(R"({"enabled":true})"), "bool", "true"},
      {"bool missing", obj("{}"), "bool", "error:invalid args `enabled` for command `set_auto_start`: missing required key enabled"},
      {"bool as string", obj(R"({"enabled":"true"})"), "bool", "error:invalid args `enabled` for command `set_auto_start`: invalid type: string \"true\", expected a boolean"},
      {"bool as number", obj(R"({"enabled":1})"), "bool", "error:invalid type: integer `1`"},
      {"bool null", obj(R"({"enabled":null})"), "bool", "error:invalid type: null"},
      {"raw body", shell::Body{shell::Bytes{1, 2, 3}}, "bool", "error:invalid args `enabled` for command `set_auto_start`: expected a JSON object of arguments, found a raw body"},
      {"payload not an object", obj("[true]"), "bool", "error:expected a map"},
      {"extra members ignored", obj(R"({"enabled":false,"other":1})"), "bool", "false"},
      {"text", obj(R"({"text":"héllo"})"), "text", "\"héllo\""},
      {"text wrong type", obj(R"({"text":5})"), "text", "error:invalid args `text` for command `paste_text`: invalid type: integer `5`, expected a string"},
      {"optional missing", obj("{}"), "optional", "null"},
      {"optional null", obj(R"({"deviceId":null})"), "optional", "null"},
      {"optional empty text", obj(R"({"deviceId":""})"), "optional", "\"\""},
      {"optional number", obj(R"({"deviceId":3})"), "optional", "error:invalid args `deviceId` for command `start_capture`"},
      {"text at its limit", obj(R"({"text":"12345678"})"), "text", "\"12345678\""},
      {"text over its limit", obj(R"({"text":"123456789"})"), "text",
       "error:invalid args `text` for command `paste_text`: a text of 9 bytes is longer than the limit of 8 bytes"},
      {"optional over its limit", obj(R"({"deviceId":"héllo, world"})"), "optional",
       "error:invalid args `deviceId` for command `start_capture`: a text of 13 bytes is longer than the limit of 8 bytes"},
      {"a long text of the wrong type is quoted in part", obj("{\"enabled\":\"" + std::string(5000, 'y') + "\"}"), "bool",
       "error:invalid type: string \"" + std::string(100, 'y') + "\u2026\", expected a boolean"},
      {"i32 negative", obj(R"({"x":-2147483648})"), "i32", "-2147483648"},
      {"i32 max", obj(R"({"x":2147483647})"), "i32", "2147483647"},
      {"i32 above range", obj(R"({"x":2147483648})"), "i32", "error:invalid value: integer `2147483648`, expected i32"},
      {"i32 below range", obj(R"({"x":-2147483649})"), "i32", "error:invalid value: integer `-2147483649`, expected i32"},
      {"i32 huge unsigned", obj(R"({"x":18446744073709551615})"), "i32", "error:invalid value"},
      {"i32 fraction", obj(R"({"x":1.5})"), "i32", "error:invalid type: floating point `1.5`, expected i32"},
      {"i32 string", obj(R"({"x":"5"})"), "i32", "error:invalid type: string \"5\", expected i32"},
  };
  for (const auto& c : cases) {
    const std::string got = read_arg(c);
    if (c.expect.rfind("error:", 0) == 0) {
      // The prefix is checked separately, so that a successful value which happens to contain the
      // fragment cannot pass for an error.
      EXPECT_EQ(got.rfind("error:", 0), 0u) << c.name << ": " << got;
      // Skips the six characters of "error:" and looks for the rest anywhere in the message, so a
      // case may give just the part that matters to it.
      EXPECT_NE(got.find(c.expect.substr(6)), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expect) << c.name;
    }
  }
}

// Unwraps three levels: whether an answer came at all, whether it was a success, and the body
// inside. std::get throws if that body is raw bytes and not JSON.
json answered_json(const RecordedCall& recorded) {
  EXPECT_TRUE(recorded.answer->has_value());
  EXPECT_TRUE(**recorded.answer) << (**recorded.answer).error();
  return std::get<json>(***recorded.answer);
}

TEST(Dispatch, AnswersTheFrameCommands) {
  FakeApp app;
  RecordedCall version(app, "get_version");
  ASSERT_TRUE(invoke_dispatch(version.call));
  EXPECT_EQ(answered_json(version), json("2.4.0"));

  // A command without arguments ignores whatever body it is sent.
  RecordedCall platform(app, "get_platform", shell::Body{shell::Bytes{9, 9}});
  ASSERT_TRUE(invoke_dispatch(platform.call));
  EXPECT_EQ(answered_json(platform), json("linux"));

  RecordedCall quit(app, "quit_app");
  ASSERT_TRUE(invoke_dispatch(quit.call));
  EXPECT_EQ(answered_json(quit), json(nullptr));
  // Quitting is recorded as exit code 0, and the command is still answered, with null.
  EXPECT_EQ(app.exit_code, 0);
}

TEST(Dispatch, UnknownOrWronglyCasedNamesAreNotHandled) {
  FakeApp app;
  // Names must match exactly: other casing, a missing suffix, an empty name and trailing
  // whitespace all fall through.
  for (const char* name : {"Get_Version", "GET_PLATFORM", "quit", "", "get_version ", "quit_app\n"}) {
    RecordedCall call(app, name);
    EXPECT_FALSE(invoke_dispatch(call.call)) << name;
    // An unhandled call must be left unanswered, not rejected.
    EXPECT_FALSE(call.answer->has_value()) << name;
  }
  // "quit" and "quit_app\n" come close to the real command, so this confirms that neither
  // triggered it.
  EXPECT_FALSE(app.exit_code.has_value());
}

TEST(SimpleResultRecord, KeepsKeyOrderAndWritesNullError) {
  // Comparing whole strings fixes the key order and requires an absent error to be written as
  // null, not left out.
  EXPECT_EQ(serialize_simple_result({true, std::nullopt}), R"({"success":true,"error":null})");
  EXPECT_EQ(serialize_simple_result({false, "no \"way\""}), R"({"success":false,"error":"no \"way\""})");

  std::optional<Result<shell::Body>> answer;
  shell::Resolver resolver([&](Result<shell::Body> outcome) { answer = std::move(outcome); });
  respond_simple_result(resolver, SimpleResult{false, "disk full"});
  // A result with success false is still a resolved command: the failure travels inside the body,
  // not as a rejection.
  ASSERT_TRUE(answer && *answer);
  // An object that sorted its keys would put "error" first, so this dump also shows that the order
  // survives conversion to JSON.
  EXPECT_EQ(std::get<json>(**answer).dump(), R"({"success":false,"error":"disk full"})");
}

TEST(ResolverContract, AnswersOnceAndRejectsWhenDropped) {
  std::vector<std::string> seen;
  {
    // The first outcome wins: after resolve(), neither the late reject() nor the destructor may
    // call back again.
    shell::Resolver resolver([&](Result<shell::Body> outcome) { seen.push_back(outcome ? "ok" : outcome.error()); });
    resolver.resolve(json(1));
    resolver.reject("late");
  }
  {
    // Destroyed without an answer at the end of this block, which must produce a rejection so that
    // the caller is not left waiting.
    shell::Resolver dropped([&](Result<shell::Body> outcome) { seen.push_back(outcome ? "ok" : outcome.error()); });
  }
  // One entry from each resolver; a third would mean that one of them answered twice.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "ok");
  EXPECT_EQ(seen[1], "the command ended without an answer");
}

// googletest builds a new fixture for each test, so each one has its own ScratchDir object.
class SetupTest : public ::testing::Test {
 protected:
  ScratchDir root_{"quorel-setup"};
};

TEST_F(SetupTest, LoadsSettingsFromTheIdentifierFolderAndShowsTheWindow) {
  // Set before setup_app, which looks up the configuration folder, and kept in scope for the whole
  // test.
  const ScopedEnv config_home("XDG_CONFIG_HOME", root_.path().string());
  std::filesystem::create_directories(root_ / "com.quorel.app");
  write_bytes(root_ / "com.quorel.app" / "config.json", R"({"alwaysShowOverlay": false})");
  FakeApp app;
  // Setup looks for a main window and fails without one, as the next test shows.
  app.windows.push_back(std::make_unique<FakeWindow>("main"));
  ASSERT_TRUE(setup_app(app));
  ConfigStore& store = config_store_state(app);
  EXPECT_EQ(store.path, root_ / "com.quorel.app" / "config.json");
  // The value comes from the file written above, which proves that the file was read and not
  // merely located.
  EXPECT_EQ(config_get(store, "alwaysShowOverlay"), nlohmann::json(false));
  EXPECT_TRUE(app.windows[0]->visible);
  ASSERT_TRUE(app.tray_spec);
  EXPECT_EQ(app.tray_spec->tooltip, "Quorel - Voice Dictation");
  // Calls the handler that setup gave to the tray, as a click on the menu entry would, and expects
  // it to become an event.
  app.tray_handlers.menu("settings");
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "show-settings");
}

// Each part breaks one thing and leaves the rest usable, so the error's prefix can be tied to the
// step that failed.
TEST_F(SetupTest, FailsWithTheTextsOfItsSteps) {
  const ScopedEnv config_home("XDG_CONFIG_HOME", root_.path().string());
  FakeApp no_window;
  auto missing = setup_app(no_window);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "window init: no main window");

  FakeApp no_tray;
  no_tray.windows.push_back(std::make_unique<FakeWindow>("main"));
  // Replaces the tray factory with one that refuses. The return type is spelled out so that the
  // value from fail() converts to the Result that the factory must return.
  no_tray.state<TrayPlugin>().create = [](platform::TrayIconSpec, platform::TrayHandlers)
      -> Result<std::unique_ptr<platform::TrayIcon>> { return fail("icon refused"); };
  auto refused = setup_app(no_tray);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tray init: icon refused");

  // A relative XDG_CONFIG_HOME does not count as a valid setting, and with HOME removed there is
  // nothing to fall back on, so no configuration folder can be found.
  const ScopedEnv relative_config_home("XDG_CONFIG_HOME", "relative/path");
  const ScopedEnv no_home("HOME", std::nullopt);
  FakeApp app;
  app.windows.push_back(std::make_unique<FakeWindow>("main"));
  auto unresolved = setup_app(app);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().rfind("config path: ", 0), 0u) << unresolved.error();
  // A setup that fails at the configuration path must not have shown the window.
  EXPECT_FALSE(app.windows[0]->visible);
}

}  // namespace
}  // namespace quorel
