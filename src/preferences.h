#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "simple_result.h"
#include "platform/autostart.h"
#include "result.h"
#include "shell/app.h"

// The settings panel's switches (overlay, start at login, automatic updates) and its way out to
// web pages.
namespace quorel {

// How long open_url waits for the browser to be launched.
inline constexpr std::chrono::milliseconds kOpenUrlBound{10000};

// The setting "alwaysShowOverlay"; true unless it holds the boolean false.
bool get_always_show_overlay(shell::App& app);
// A failed save keeps nothing and answers success false with the store's text.
SimpleResult set_always_show_overlay(shell::App& app, bool enabled);

// Whether the session starts the program at login; false when that cannot be told.
bool get_auto_start(shell::App& app);
SimpleResult set_auto_start(shell::App& app, bool enabled);

// The program as its desktop entries name it: this program file, its name and picture.
Result<platform::LoginItem> program_entry(shell::App& app);

// The setting "auto_update_enabled"; true unless it holds the boolean false.
bool get_auto_update_enabled(shell::App& app);
Status set_auto_update_enabled(shell::App& app, bool enabled);

// The address open_url would launch: `url` without its leading and trailing Unicode white space,
// letter case kept; refused unless it starts with http:// or https:// in any letter case, and when
// what is left holds a control character (C0, DEL or C1).
Result<std::string> openable_url(std::string_view url);

// Opens an http(s) address in the user's default browser; refused before anything is launched
// when openable_url refuses it.
Status open_url(std::string_view url);

}  // namespace quorel
