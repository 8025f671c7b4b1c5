// A call from the page as the dispatcher receives it: the command's name on the first line, then its
// arguments as JSON (anything else is taken as a raw body). Only the commands whose effects stay in
// memory and in a scratch config.json are called; the others reach the desktop, the network or the
// secret store.
#include <algorithm>
#include <array>
#include <memory>

#include "config.h"
#include "fake_app.h"
#include "fuzz_input.h"
#include "hotkey.h"
#include "lib.h"
#include "updater.h"

namespace {

using namespace quorel;

constexpr std::array<std::string_view, 27> kCommands = {
    "get_platform", "get_version", "set_window_mode", "set_click_through",
    "save_pill_position", "get_current_hotkey", "update_hotkey", "get_hotkey_warning",
    "get_hotkey_fallback", "clear_hotkey_fallback", "hide_window", "reveal_window", "renew_window",
    "get_always_show_overlay", "set_always_show_overlay", "get_auto_update_enabled", "set_auto_update_enabled",
    "get_pending_update", "clear_pending_update", "is_enhancer_enabled", "set_enhancer_enabled",
    "get_enhancer_model", "set_enhancer_model", "enhancer_default_model", "get_vocabulary",
    "set_vocabulary", "no_such_command"};

struct Setup {
  fuzz::ScratchFolder folder;
  quorel::testing::FakeApp app;

  Setup() {
    app.windows.push_back(std::make_unique<quorel::testing::FakeWindow>("main"));
    app.manage(std::make_shared<ConfigStore>(folder.path() / "config.json", nlohmann::json::object()));
    app.manage(std::make_shared<HotkeyState>(app.shortcuts));
    app.manage(std::make_shared<PendingUpdate>());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  const std::string_view input = fuzz::text_of(data, size);
  const std::size_t line_end = input.find('\n');
  const std::string_view command = input.substr(0, line_end);
  if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) return 0;
  const std::string_view arguments = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  shell::Json parsed = shell::Json::parse(arguments, nullptr, false);
  shell::Body payload;
  if (parsed.is_discarded()) {
    payload = shell::Bytes(arguments.begin(), arguments.end());
  } else {
    payload = std::move(parsed);
  }
  // What the fakes record would otherwise grow with every run.
  setup.app.events.clear();
  setup.app.windows[0]->log.clear();
  quorel::testing::RecordedCall call(setup.app, std::string(command), std::move(payload));
  (void)invoke_dispatch(call.call);
  return 0;
}
