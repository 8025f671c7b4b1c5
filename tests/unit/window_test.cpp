/*
 * Checks window placement against in-memory fakes: the geometry of each mode, the on-screen test,
 * reading a saved pill position, the order of window requests, and the commands that drive them.
 * The first groups call the functions directly on a FakeWindow, whose fields supply the monitors
 * and whose failures map makes a named call return an error. The WindowCommands tests go through
 * start-up and command dispatch instead, with a settings file in a scratch folder. There the order
 * matters: settings are written before setup_app, and the log is cleared afterwards when a test
 * wants just the requests of one command.
 */
#include "window.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "fake_app.h"
#include "files.h"
#include "lib.h"
#include "scoped_env.h"

namespace quorel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::Monitor;
using testing::FakeApp;
using testing::FakeWindow;
using testing::read_bytes;
using testing::RecordedCall;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_bytes;
using Log = std::vector<std::string>;

// Scale 1.0 and a work area of 1920 by 1040 at the origin. The last field, the page's text scale,
// keeps its default, so sizes come out unzoomed.
constexpr Monitor kFullHd{1.0, 0, 0, 1920, 1040};

// Turns a result into one comparable string, so a table row can expect a geometry or an error
// alike. Default stream formatting prints 96.0 as "96" but keeps 381.5, and a negative offset
// reads "+-120" because the plus sign is fixed text.
std::string show(const Result<WindowGeometry>& geometry) {
  if (!geometry) return "error: " + geometry.error();
  std::ostringstream out;
  out << geometry->width << "x" << geometry->height << "+" << geometry->x << "+" << geometry->y;
  return out.str();
}

// Positions are in logical pixels: the physical work area is divided by the monitor's scale first.
// The gap is 24 on the right and below the pill and error windows, so the pill lands at
// 1920-96-24=1800 and 1040-96-24=920. Settings keeps 36 below it: 1040-840-36=164.
TEST(WindowGeometryTest, PlacesEachModeInTheBottomRightCornerOfTheWorkArea) {
  struct Case {
    const char* name;
    Monitor monitor;
    WindowMode mode;
    const char* expect;
  };
  // Settings is shortened once 840+36 exceeds the work area: at height 680 it becomes 680-48=632,
  // while 876 still fits exactly at y 0. Positions are clamped to the work area's left and top
  // edges, so the 40-pixel-high area gives y 0 rather than -80. The text scale multiplies sizes
  // and gaps: at 1.25 the error window is 425 wide with a gap of 30, so x is 1920-425-30=1465.
  // Width is capped too: 680 becomes 640 on a 640-wide logical area.
  const Case cases[] = {
      {"pill at 1.0", kFullHd, WindowMode::pill, "96x96+1800+920"},
      {"settings at 1.0", kFullHd, WindowMode::settings, "340x840+1556+164"},
      {"error at 1.0", kFullHd, WindowMode::error, "340x96+1556+920"},
      // The same logical numbers on a monitor of 1.5 times as many physical pixels.
      {"pill at 1.5", {1.5, 0, 0, 2880, 1560}, WindowMode::pill, "96x96+1800+920"},
      {"settings at 1.5", {1.5, 0, 0, 2880, 1560}, WindowMode::settings, "340x840+1556+164"},
      {"error at 1.5", {1.5, 0, 0, 2880, 1560}, WindowMode::error, "340x96+1556+920"},
      // Too tall for the work area with its gap: shortened, 12 pixels below the work area's top.
      {"settings on a short work area", {1.0, 0, 0, 1280, 680}, WindowMode::settings, "340x632+916+12"},
      {"settings under a 31-pixel top panel", {1.0, 0, 31, 1366, 737}, WindowMode::settings, "340x689+1002+43"},
      {"settings on a netbook", {1.0, 0, 0, 1024, 600}, WindowMode::settings, "340x552+660+12"},
      {"settings at 2.0 on a short work area", {2.0, 0, 0, 2560, 1440}, WindowMode::settings, "340x672+916+12"},
      {"settings that just fits with its gap", {1.0, 0, 0, 1280, 876}, WindowMode::settings, "340x840+916+0"},
      {"a work area lower than the pill", {1.0, 0, 0, 1280, 40}, WindowMode::error, "340x96+916+0"},
      {"a work area narrower than the pill keeps its left edge", {1.0, 100, 50, 80, 60}, WindowMode::pill,
       "96x96+100+50"},
      {"a monitor left of the primary one", {1.0, -1920, 0, 1920, 1080}, WindowMode::pill, "96x96+-120+960"},
      {"a panel at the top and left", {1.0, 48, 32, 1872, 1048}, WindowMode::error, "340x96+1556+960"},
      // Physical offsets that do not divide evenly stay fractional in logical pixels.
      {"odd offsets at 2.0", {2.0, 3, 5, 1000, 700}, WindowMode::pill, "96x96+381.5+232.5"},
      // The page is zoomed by the text scale; the window grows with it, gaps included.
      {"error at 120 dpi", {1.0, 0, 0, 1920, 1040, 1.25}, WindowMode::error, "425x120+1465+890"},
      {"pill at 72 dpi", {1.0, 0, 0, 1920, 1040, 0.75}, WindowMode::pill, "72x72+1830+950"},
      {"settings at 192 dpi, shortened", {1.0, 0, 0, 1366, 768, 2.0}, WindowMode::settings, "680x672+638+24"},
      {"error at 192 dpi and scale 2, as wide as the work area", {2.0, 0, 0, 1280, 800, 2.0}, WindowMode::error,
       "640x192+0+160"},
      {"a netbook at 288 dpi", {1.0, 0, 0, 1024, 600, 3.0}, WindowMode::settings, "1020x456+0+36"},
  };
  for (const auto& c : cases) {
    FakeWindow window("main");
    window.monitor = c.monitor;
    EXPECT_EQ(show(window_geometry(window, c.mode)), c.expect) << c.name;
  }
}

// Inset and radius follow the text scale of 1.5 but not the monitor scale of 2.0: the pill's 20
// and 28 become 30 and 42, and the error window's 0 and 12 become 0 and 18.
TEST(WindowGeometryTest, TheFormIsZoomedWithThePage) {
  FakeWindow window("main");
  window.monitor = Monitor{2.0, 0, 0, 2560, 1440, 1.5};
  auto pill = window_geometry(window, WindowMode::pill);
  ASSERT_TRUE(pill);
  EXPECT_EQ(pill->form.inset, 30);
  EXPECT_EQ(pill->form.radius, 42);
  auto toast = window_geometry(window, WindowMode::error);
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->form.inset, 0);
  EXPECT_EQ(toast->form.radius, 18);
}

// Two different failures: the query succeeds but there is no monitor, which gets a message of its
// own, or the query itself fails, and its error text is passed on unchanged.
TEST(WindowGeometryTest, FailsWithoutACurrentMonitor) {
  FakeWindow none("main");
  none.monitor.reset();
  EXPECT_EQ(show(window_geometry(none, WindowMode::pill)), "error: no current monitor");

  FakeWindow failing("main");
  failing.failures["current_monitor"] = "display connection lost";
  EXPECT_EQ(show(window_geometry(failing, WindowMode::pill)), "error: display connection lost");
}

// Matching is exact: no case folding, no trimming, and the empty string is rejected like an
// unknown name. The error quotes the input untouched, so stray spaces stay visible in it.
TEST(WindowModeText, OnlyTheThreeExactNames) {
  EXPECT_EQ(parse_window_mode("pill"), WindowMode::pill);
  EXPECT_EQ(parse_window_mode("settings"), WindowMode::settings);
  EXPECT_EQ(parse_window_mode("error"), WindowMode::error);
  for (const char* text : {"Pill", "PILL", " pill", "pill ", "", "toast"}) {
    auto parsed = parse_window_mode(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "unknown variant `" + std::string(text) + "`, expected one of `pill`, `settings`, `error`");
  }
}

// The position is in physical pixels and the size in logical ones, so half the size is multiplied
// by a monitor's scale before it is added. One monitor whose work area contains that centre is
// enough.
TEST(OnScreen, TheCentreMustLieInSomeWorkAreaEdgesIncluded) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr Monitor kLeft{1.0, -1280, 0, 1280, 1024};
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::int32_t x, y;
    double width, height;
    bool expect;
  };
  // On the full HD monitor x 1872 gives 1872+48=1920, exactly on the edge and accepted, while 1873
  // gives 1921 and is refused. A width of 97 has a half of 48.5, cut to 48, so it still passes. In
  // the two-scale row the first monitor sees 960+48=1008, past its 1000, but the second sees
  // 960+96=1056, inside its range. The huge width saturates at 2147483647, and added to the
  // smallest 32-bit value that gives -1, inside the left monitor.
  const Case cases[] = {
      {"the default pill corner", {kFullHd}, 1800, 920, 96, 96, true},
      {"centre beyond the corner", {kFullHd}, 1900, 1000, 96, 96, false},
      {"centre on the right and bottom edges", {kFullHd}, 1872, 992, 96, 96, true},
      {"one pixel past the right edge", {kFullHd}, 1873, 992, 96, 96, false},
      {"one pixel past the bottom edge", {kFullHd}, 1872, 993, 96, 96, false},
      {"centre on the left and top edges", {kFullHd}, -48, -48, 96, 96, true},
      {"one pixel before the left edge", {kFullHd}, -49, 0, 96, 96, false},
      // At 1.5 the 96-pixel pill is 144 physical pixels wide: its centre is 72 in.
      {"scale 1.5", {{1.5, 0, 0, 1920, 1040}}, 1800, 920, 96, 96, true},
      {"scale 1.5 on the edge", {{1.5, 0, 0, 1920, 1040}}, 1848, 968, 96, 96, true},
      {"scale 1.5 past the edge", {{1.5, 0, 0, 1920, 1040}}, 1849, 968, 96, 96, false},
      {"half a pixel of centre is dropped", {kFullHd}, 1872, 992, 97, 97, true},
      {"a monitor at negative x", {kLeft, kFullHd}, -600, 400, 96, 96, true},
      {"between the monitors' heights", {kLeft, kFullHd}, -600, 1010, 96, 96, false},
      // Each monitor is judged with its own scale.
      {"only the second monitor's scale puts it there", {{1.0, 0, 0, 1000, 1000}, {2.0, 1000, 0, 1000, 1000}}, 960, 100,
       96, 96, true},
      {"a size that is not a number counts as nothing", {kFullHd}, 1920, 1040, nan, nan, true},
      {"a huge size saturates instead of wrapping", {kLeft}, std::numeric_limits<std::int32_t>::min(), 0, 1e12, 0, true},
      {"no monitors", {}, 0, 0, 96, 96, false},
  };
  for (const auto& c : cases) {
    FakeWindow window("main");
    window.monitors = c.monitors;
    EXPECT_EQ(is_on_screen(window, c.x, c.y, c.width, c.height), c.expect) << c.name;
  }

  // If the monitors cannot be listed, the answer is false rather than an error, so the caller
  // falls back to the default corner.
  FakeWindow failing("main");
  failing.failures["available_monitors"] = "no display";
  EXPECT_FALSE(is_on_screen(failing, 1800, 920, 96, 96));
}

// Values within signed 64 bits are cut to their low 32 bits: 4294967396 is 2^32+100 and gives 100,
// and the largest 64-bit value has all low bits set and gives -1. The JSON parser stores 10.0 and
// 1e3 as floating point, so they are refused although they are whole. One bad or absent member
// discards the pair.
TEST(SavedPillPosition, ReadsOnlyWholeNumbersKeepingTheirLow32Bits) {
  struct Case {
    const char* name;
    const char* stored;  // JSON text of "pillPosition", or null when absent
    std::optional<std::pair<std::int32_t, std::int32_t>> expect;
  };
  using P = std::pair<std::int32_t, std::int32_t>;
  const Case cases[] = {
      {"absent", nullptr, std::nullopt},
      {"plain", R"({"x": 1800, "y": 920})", P{1800, 920}},
      {"negative and extra members", R"({"x": -1, "y": -300, "z": 1})", P{-1, -300}},
      {"beyond 32 bits keeps the low bits", R"({"x": 4294967396, "y": -4294967297})", P{100, -1}},
      {"largest 64-bit", R"({"x": 9223372036854775807, "y": -9223372036854775808})", P{-1, 0}},
      {"beyond signed 64 bits", R"({"x": 9223372036854775808, "y": 0})", std::nullopt},
      {"below signed 64 bits", R"({"x": -9223372036854775809, "y": 0})", std::nullopt},
      {"a fraction", R"({"x": 10.5, "y": 20})", std::nullopt},
      {"a whole number written with a fraction", R"({"x": 10.0, "y": 20})", std::nullopt},
      {"an exponent", R"({"x": 1e3, "y": 20})", std::nullopt},
      {"a string", R"({"x": "10", "y": 20})", std::nullopt},
      {"null member", R"({"x": null, "y": 20})", std::nullopt},
      {"missing y", R"({"x": 10})", std::nullopt},
      {"an array", R"([10, 20])", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeApp app;
    json values = json::object();
    // A null pointer leaves the key out altogether, whereas the text "null" stores the key with a
    // JSON null. Both must read as no position.
    if (c.stored != nullptr) values["pillPosition"] = json::parse(c.stored);
    app.manage(std::make_shared<ConfigStore>("/nonexistent/config.json", values));
    auto got = read_pill_position(app);
    // The presence check is an ASSERT because the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.expect.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(P(got->x, got->y), *c.expect) << c.name;
    }
  }

  // With no settings store registered in the app, the read gives no position instead of failing.
  FakeApp without_settings;
  EXPECT_FALSE(read_pill_position(without_settings));
}

// The monitor is queried before anything changes, so a failure there leaves the window untouched.
// Then the window is concealed, reshaped while hidden, sized before it is positioned, and shown
// last. Once changes have begun, show is sent even after a failed size or position, so the window
// does not stay hidden.
TEST(ApplyMode, SendsTheRequestsInOrderAndAnswersTheFirstPlacementError) {
  struct Case {
    const char* name;
    WindowMode mode;
    std::optional<PillPosition> saved;
    bool visible;
    // Maps a call's name to the error it returns. A failing call is still logged, which is why
    // "set_size 96x96" appears in the row where the size is refused.
    std::map<std::string, std::string> failures;
    Log expect_log;
    const char* expect_error;  // null for success
  };
  // available_monitors appears in a log just where the pill has a saved position to check. An
  // accepted saved position is sent as physical pixels and the computed corner as logical ones,
  // and the log tells the two apart even when the numbers match.
  const Case cases[] = {
      {"pill at the default corner",
       WindowMode::pill, std::nullopt, true, {},
       {"current_monitor", "conceal", "set_focusable false", "set_form 20/28", "is_visible", "hide", "set_size 96x96", "set_position logical 1800,920", "show"},
       nullptr},
      {"a hidden window is not hidden again",
       WindowMode::error, std::nullopt, false, {},
       {"current_monitor", "conceal", "set_focusable false", "set_form 0/12", "is_visible", "set_size 340x96", "set_position logical 1556,920", "show"},
       nullptr},
      {"an unknown visibility is hidden",
       WindowMode::pill, std::nullopt, false, {{"is_visible", "gone"}},
       {"current_monitor", "conceal", "set_focusable false", "set_form 20/28", "is_visible", "hide", "set_size 96x96", "set_position logical 1800,920", "show"},
       nullptr},
      {"the saved pill position, physical",
       WindowMode::pill, PillPosition{1800, 920}, false, {},
       {"current_monitor", "available_monitors", "conceal", "set_focusable false", "set_form 20/28", "is_visible", "set_size 96x96",
        "set_position physical 1800,920", "show"},
       nullptr},
      {"a saved position off screen gives the corner",
       WindowMode::pill, PillPosition{1900, 1000}, false, {},
       {"current_monitor", "available_monitors", "conceal", "set_focusable false", "set_form 20/28", "is_visible", "set_size 96x96",
        "set_position logical 1800,920", "show"},
       nullptr},
      {"settings never looks at the saved position",
       WindowMode::settings, PillPosition{1800, 920}, false, {},
       {"current_monitor", "conceal", "set_focusable true", "set_form 0/12", "is_visible", "set_size 340x840", "set_position logical 1556,164", "show"},
       nullptr},
      {"a size failure skips the position but still shows",
       WindowMode::pill, std::nullopt, true, {{"set_size", "size refused"}},
       {"current_monitor", "conceal", "set_focusable false", "set_form 20/28", "is_visible", "hide", "set_size 96x96", "show"},
       "size refused"},
      {"a position failure is answered after showing",
       WindowMode::pill, std::nullopt, false, {{"set_position", "move refused"}},
       {"current_monitor", "conceal", "set_focusable false", "set_form 20/28", "is_visible", "set_size 96x96", "set_position logical 1800,920", "show"},
       "move refused"},
      {"concealment, focus, form, hide and show failures are ignored",
       WindowMode::settings, std::nullopt, true, {{"conceal", "e"}, {"set_focusable", "a"}, {"set_form", "d"}, {"hide", "b"}, {"show", "c"}},
       {"current_monitor", "conceal", "set_focusable true", "set_form 0/12", "is_visible", "hide", "set_size 340x840", "set_position logical 1556,164", "show"},
       nullptr},
      {"no monitor: nothing is sent",
       WindowMode::pill, PillPosition{1800, 920}, true, {{"current_monitor", "no display"}},
       {"current_monitor"},
       "no display"},
  };
  for (const auto& c : cases) {
    FakeWindow window("main");
    window.visible = c.visible;
    window.failures = c.failures;
    auto outcome = apply_mode(window, c.mode, c.saved);
    // Compares the whole log, so an extra, missing or reordered request fails the row, and not
    // just a wrong final state.
    EXPECT_EQ(window.log, c.expect_log) << c.name;
    if (c.expect_error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful outcome.
      EXPECT_TRUE(outcome) << c.name << ": " << outcome.error();
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), c.expect_error) << c.name;
    }
  }
}

// The commands, and start-up, against settings in a folder of the test's own.
class WindowCommands : public ::testing::Test {
 protected:
  // Only the window is added here. Each test calls setup_app itself, which leaves room to write
  // settings first.
  void SetUp() override {
    app_.windows.push_back(std::make_unique<FakeWindow>("main"));
  }

  // Creates the folder as well, since the scratch folder starts without it. Call it before
  // setup_app, which reads the file.
  void write_settings(const std::string& text) {
    fs::create_directories(settings_.parent_path());
    write_bytes(settings_, text);
  }
  json settings_on_disk() { return json::parse(read_bytes(settings_)); }
  // Needs at least one window, so it must not be used after a test has cleared app_.windows.
  FakeWindow& window() { return *app_.windows[0]; }

  // Answers the call's value as JSON text, or "error: " and the rejection.
  std::string call(const char* command, shell::Json args = shell::Json::object()) {
    // Goes through the real dispatcher, so argument parsing and its error texts are covered too.
    // An unknown command and a command that never answered get distinct strings, which keeps them
    // from being mistaken for a rejection.
    RecordedCall recorded(app_, command, shell::Body{std::move(args)});
    if (!invoke_dispatch(recorded.call)) return "not handled";
    if (!recorded.answer->has_value()) return "no answer";
    const auto& answer = **recorded.answer;
    if (!answer) return "error: " + answer.error();
    // A command without a return value answers JSON null, which dumps as "null". That is the
    // success value the tests below compare with.
    return std::get<shell::Json>(*answer).dump();
  }

  // Declaration order matters: settings_ and config_home_ are built from root_, and the
  // environment variable must be set before a test starts the app. Destruction runs in reverse, so
  // app_ goes first and root_ last.
  ScratchDir root_{"quorel-window"};
  fs::path settings_ = root_ / "com.quorel.app" / "config.json";
  ScopedEnv config_home_{"XDG_CONFIG_HOME", root_.path().string()};
  FakeApp app_;
};

// The saved 40,60 must arrive as a physical position, unscaled and without the corner's gap.
TEST_F(WindowCommands, StartUpPlacesThePillAtTheSavedPosition) {
  write_settings(R"({"pillPosition": {"x": 40, "y": 60}})");
  ASSERT_TRUE(setup_app(app_));
  EXPECT_EQ(window().log.back(), "show");
  ASSERT_TRUE(window().position);
  EXPECT_TRUE(window().position->physical);
  EXPECT_EQ(window().position->x, 40);
  EXPECT_EQ(window().position->y, 60);
  EXPECT_EQ(window().width, 96);
  EXPECT_TRUE(window().visible);
  EXPECT_EQ(window().focusable, false);
}

// Each call name gets a fresh app, so one failure cannot carry over to the next. Start-up prefixes
// the error with "window init: ".
TEST_F(WindowCommands, StartUpFailsWithThePlacementOrShowError) {
  // apply_mode ignores a failed show; the start-up's own show does not.
  for (const char* failing : {"current_monitor", "set_size", "set_position", "show"}) {
    FakeApp app;
    app.windows.push_back(std::make_unique<FakeWindow>("main"));
    app.windows[0]->failures[failing] = "broken";
    auto started = setup_app(app);
    ASSERT_FALSE(started) << failing;
    EXPECT_EQ(started.error(), "window init: broken") << failing;
  }

  FakeApp no_monitor;
  no_monitor.windows.push_back(std::make_unique<FakeWindow>("main"));
  no_monitor.windows[0]->monitor.reset();
  auto started = setup_app(no_monitor);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "window init: no current monitor");
}

// Arguments are parsed before the window is used. The three rejections differ: an unknown name, a
// value of the wrong type and a missing key. The log is cleared after start-up because placing the
// pill has already filled it.
TEST_F(WindowCommands, SetWindowModeRejectsOtherTextsAndLeavesTheWindowAlone) {
  ASSERT_TRUE(setup_app(app_));
  window().log.clear();
  EXPECT_EQ(call("set_window_mode", {{"mode", "Pill"}}),
            "error: invalid args `mode` for command `set_window_mode`: unknown variant `Pill`, expected one of "
            "`pill`, `settings`, `error`");
  EXPECT_EQ(call("set_window_mode", {{"mode", 1}}),
            "error: invalid args `mode` for command `set_window_mode`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(call("set_window_mode"), "error: invalid args `mode` for command `set_window_mode`: missing required key mode");
  EXPECT_EQ(window().log, Log{});
}

// Going to settings and back shows that the saved position survives a mode that ignores it:
// settings takes the logical corner, 1556, and the pill returns to the physical 300.
TEST_F(WindowCommands, SetWindowModePlacesEachModeAndKeepsTheSavedPillForThePill) {
  write_settings(R"({"pillPosition": {"x": 300, "y": 400}})");
  ASSERT_TRUE(setup_app(app_));

  EXPECT_EQ(call("set_window_mode", {{"mode", "settings"}}), "null");
  EXPECT_EQ(window().width, 340);
  EXPECT_EQ(window().height, 840);
  EXPECT_FALSE(window().position->physical);
  EXPECT_EQ(window().position->x, 1556);
  EXPECT_EQ(window().focusable, true);

  EXPECT_EQ(call("set_window_mode", {{"mode", "pill"}}), "null");
  EXPECT_TRUE(window().position->physical);
  EXPECT_EQ(window().position->x, 300);
  EXPECT_EQ(window().focusable, false);
  // Changing modes leaves pillPosition as it was. The dictationKey entry was not in the text this
  // test wrote, so the file has been completed with a default by now.
  EXPECT_EQ(settings_on_disk(), json::parse(R"({"dictationKey": "`", "pillPosition": {"x": 300, "y": 400}})"));

  window().failures["set_size"] = "size refused";
  EXPECT_EQ(call("set_window_mode", {{"mode", "error"}}), "error: size refused");
  // The command reports the refused size, yet the window is visible, because showing comes after
  // the failure.
  EXPECT_TRUE(window().visible);
}

// Saving affects the file and the in-memory settings, which read_pill_position sees at once. The
// window is not moved.
TEST_F(WindowCommands, SavePillPositionWritesTheSettingWithoutTouchingTheWindow) {
  ASSERT_TRUE(setup_app(app_));
  window().log.clear();
  EXPECT_EQ(call("save_pill_position", {{"x", -5}, {"y", 1200}}), "null");
  EXPECT_EQ(settings_on_disk(), json::parse(R"({"dictationKey": "`", "pillPosition": {"x": -5, "y": 1200}})"));
  EXPECT_EQ(window().log, Log{});
  auto read = read_pill_position(app_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->x, -5);
  EXPECT_EQ(read->y, 1200);

  // Bad arguments change nothing.
  EXPECT_EQ(call("save_pill_position", {{"x", 1.5}, {"y", 0}}),
            "error: invalid args `x` for command `save_pill_position`: invalid type: floating point `1.5`, expected i32");
  // 2147483648 is one above the largest 32-bit value and is rejected, unlike an oversized number
  // already in the settings, which is cut to its low bits when read. The valid x beside it is not
  // saved either.
  EXPECT_EQ(call("save_pill_position", {{"x", 0}, {"y", 2147483648}}),
            "error: invalid args `y` for command `save_pill_position`: invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(settings_on_disk(), json::parse(R"({"dictationKey": "`", "pillPosition": {"x": -5, "y": 1200}})"));

  // Without a window the position is still saved.
  app_.windows.clear();
  EXPECT_EQ(call("save_pill_position", {{"x", 7}, {"y", 8}}), "null");
  EXPECT_EQ(settings_on_disk()["pillPosition"], json::parse(R"({"x": 7, "y": 8})"));
}

// A failed write must not leave the new position in memory, or the running app would use a
// position that is gone after a restart.
TEST_F(WindowCommands, SavePillPositionKeepsNothingWhenTheWriteFails) {
  FakeApp app;
  // A regular file where the settings folder should be: the write cannot succeed.
  write_bytes(root_ / "blocker", "x");
  app.manage(std::make_shared<ConfigStore>(root_ / "blocker" / "config.json", json::object()));
  // Dispatches by hand because the fixture's call() is bound to app_, while this test needs an app
  // with its own store.
  RecordedCall recorded(app, "save_pill_position", shell::Body{shell::Json{{"x", 11}, {"y", 22}}});
  ASSERT_TRUE(invoke_dispatch(recorded.call));
  ASSERT_TRUE(recorded.answer->has_value());
  // The first star reaches the optional answer and the second the result in it, so this checks for
  // a rejection, not for a missing answer.
  EXPECT_FALSE(**recorded.answer);
  EXPECT_EQ(config_get(app.state<ConfigStore>(), "pillPosition"), std::nullopt);
}

// After a mode change the window is shown but still concealed. reveal_window lifts that and passes
// on the size the page painted, here 340 by 96.
TEST_F(WindowCommands, AModeChangeIsConcealedUntilThePageReportsItsFramePainted) {
  ASSERT_TRUE(setup_app(app_));
  EXPECT_EQ(call("set_window_mode", {{"mode", "error"}}), "null");
  EXPECT_TRUE(window().concealed);
  window().log.clear();
  EXPECT_EQ(call("reveal_window", {{"width", 340}, {"height", 96}}), "null");
  EXPECT_EQ(window().log, Log{"reveal 340x96"});
  EXPECT_FALSE(window().concealed);

  // Bad arguments reach nothing.
  window().log.clear();
  EXPECT_EQ(call("reveal_window", {{"width", 340}}),
            "error: invalid args `height` for command `reveal_window`: missing required key height");
  EXPECT_EQ(call("reveal_window", {{"width", 34.5}, {"height", 96}}),
            "error: invalid args `width` for command `reveal_window`: invalid type: floating point `34.5`, expected i32");
  EXPECT_EQ(window().log, Log{});

  // A failing reveal is passed on as the command's error, unlike the failed conceal that
  // apply_mode ignores. With no window at all the command has its own message.
  window().failures["reveal"] = "window is gone";
  EXPECT_EQ(call("reveal_window", {{"width", 340}, {"height", 96}}), "error: window is gone");
  app_.windows.clear();
  EXPECT_EQ(call("reveal_window", {{"width", 340}, {"height", 96}}), "error: no main window");
}

// Both commands act directly on the window, and their failures reach the caller. For hide that
// differs from a mode change, where a failed hide is ignored.
TEST_F(WindowCommands, ClickThroughAndHideReachTheWindow) {
  ASSERT_TRUE(setup_app(app_));
  EXPECT_EQ(call("set_click_through", {{"enable", true}}), "null");
  EXPECT_TRUE(window().ignore_cursor_events);
  EXPECT_EQ(call("set_click_through", {{"enable", false}}), "null");
  EXPECT_FALSE(window().ignore_cursor_events);
  EXPECT_EQ(call("set_click_through", {{"enable", "yes"}}),
            "error: invalid args `enable` for command `set_click_through`: invalid type: string \"yes\", expected a boolean");

  EXPECT_EQ(call("hide_window"), "null");
  EXPECT_FALSE(window().visible);

  window().failures["set_ignore_cursor_events"] = "no input shapes";
  window().failures["hide"] = "window is gone";
  EXPECT_EQ(call("set_click_through", {{"enable", true}}), "error: no input shapes");
  EXPECT_EQ(call("hide_window"), "error: window is gone");

  // The arguments here are valid, so the error comes from the absent window. This must stay last,
  // as window() has nothing to return from here on.
  app_.windows.clear();
  EXPECT_EQ(call("set_click_through", {{"enable", true}}), "error: no main window");
  EXPECT_EQ(call("hide_window"), "error: no main window");
  EXPECT_EQ(call("set_window_mode", {{"mode", "pill"}}), "error: no main window");
}

}  // namespace
}  // namespace quorel
