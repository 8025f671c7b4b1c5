#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "result.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/runtime.h"

// The application's lifecycle: one running instance per user, its windows and their pages made and
// set up, the event loop run until Quit or a signal ends it. The windows are in desktop_window.h,
// the quorel:// scheme their pages call through in ipc_scheme.h.
namespace quorel::shell {

struct ShellOptions {
  const Context* context = nullptr;
  Runtime* runtime = nullptr;
  // Runs once on the main thread when this process turns out to be the running instance, before
  // any window exists. A second launch hands over without running it.
  std::function<void()> instance_started;
  // Runs once on the main thread after the windows exist; an error ends the process with 101.
  std::function<Status(App&)> setup;
  // Runs once on the main thread when the first instance's event loop has ended (Quit, SIGTERM or
  // SIGINT), with the display still open: the last moment to undo what the program changed on it.
  std::function<void()> stopped;
  InvokeHandler invoke;
  // A second launch of the program was handed over to this, the first instance, with its switches.
  std::function<void(App&, const std::vector<std::string>&)> second_instance;
  // The switches this launch hands to the running instance when there is one.
  std::vector<std::string> launch_switches;
  // When set, this launch only speaks to a running instance: finding none, it starts nothing, runs
  // this and ends with its answer.
  std::function<int()> alone;
  // Lets WebKitWebDriver drive the main window's own page.
  bool automation = false;
  // The largest raw request body a call may carry; a larger one is refused before it is read whole.
  std::size_t max_raw_body_bytes = 1024 * 1024;
  // Where the web views keep their storage between runs; empty keeps nothing.
  std::filesystem::path web_data_folder;
  // The program's picture for every window the toolkit makes (the window manager's lists and
  // switchers read it): `icon_size` square, 8-bit RGBA with straight alpha, rows top to bottom, kept
  // alive by the caller for the run. Empty leaves the toolkit's default.
  std::span<const std::uint8_t> icon_rgba;
  std::uint32_t icon_size = 0;
};

// Runs the GTK application until it is told to exit, or until SIGTERM or SIGINT ends it as Quit does
// with 128 + the signal's number; answers the exit code. A second launch hands over to the running
// instance and answers 0 at once.
int run_shell(const ShellOptions& options, const char* argv0);

}  // namespace quorel::shell
