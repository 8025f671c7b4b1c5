#include "lib.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string_view>

#include "audio.h"
#include "clipboard.h"
#include "credentials.h"
#include "download.h"
#include "engine.h"
#include "enhancer.h"
#include "eula.h"
#include "hotkey.h"
#include "log.h"
#include "oauth.h"
#include "platform/audio_input.h"
#include "platform/folders.h"
#include "platform/keyboard.h"
#include "platform/memory.h"
#include "platform/shortcuts.h"
#include "platform/thread.h"
#include "platform/tray.h"
#include "preferences.h"
#include "remote_config.h"
#include "shell/context.h"
#include "shell/desktop.h"
#include "shell/runtime.h"
#include "text.h"
#include "transcribe.h"
#include "tray.h"
#include "tray_icon.h"
#include "updater.h"
#include "vocabulary.h"
#include "window.h"

namespace quorel {
namespace {

using nlohmann::json;
using shell::Json;
using shell::Body;
using shell::InvokeCall;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// The most threads each of the runtime's pools runs at once. Tasks: per transcription in flight its
// command; a paste; a model load; the download; the sign-in (two while a superseded one lets go);
// the licence checks of recordings being started; the update checks and the remote configuration.
// Blocking work: per transcription its decode and enhancer request; the download's hashing; the
// sign-in's bind and callback wait; a browser launch. Threads start only when that much runs; more
// queues.
constexpr unsigned kPoolThreads = 64;

// The longest text each argument takes, in bytes: generous for every real use, small enough that
// nothing the page sends can make a body, a registration or a message balloon.
constexpr std::size_t kMaxModeBytes = 64;
constexpr std::size_t kMaxShortcutBytes = 1024;
constexpr std::size_t kMaxModelBytes = 1024;
constexpr std::size_t kMaxDeviceIdBytes = 4096;
constexpr std::size_t kMaxUrlBytes = 8192;
// A transcript: several minutes of speech, rewritten by the enhancer, are tens of kilobytes.
constexpr std::size_t kMaxPasteBytes = 256 * 1024;

// How a JSON value is named in an argument error: the kind first, then the value where short.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string \"" + quoted_input(value.get_ref<const std::string&>()) + "\"";
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string arg_error(const char* key, const char* command, const std::string& fault) {
  return std::string("invalid args `") + key + "` for command `" + command + "`: " + fault;
}

// The member `key` of the argument object, or the argument error; none when it is absent.
Result<const Json*> member(const Body& payload, const char* key, const char* command) {
  const Json* object = std::get_if<Json>(&payload);
  if (object == nullptr) return fail(arg_error(key, command, "expected a JSON object of arguments, found a raw body"));
  if (!object->is_object()) return fail(arg_error(key, command, "invalid type: " + describe(*object) + ", expected a map"));
  auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

Result<std::string> bounded_text(const Json& value, const char* key, const char* command, std::size_t max_bytes) {
  if (!value.is_string()) return fail(arg_error(key, command, "invalid type: " + describe(value) + ", expected a string"));
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > max_bytes) {
    return fail(arg_error(key, command, "a text of " + std::to_string(text.size()) + " bytes is longer than the limit of " +
                                            std::to_string(max_bytes) + " bytes"));
  }
  return text;
}

Result<const Json*> required(const Body& payload, const char* key, const char* command) {
  auto value = member(payload, key, command);
  if (value && *value == nullptr) return fail(arg_error(key, command, std::string("missing required key ") + key));
  return value;
}

// Builds the generated configuration on a thread with an 8 MiB stack, as its parsers may recurse
// deeply, and waits for it.
Result<shell::Context> build_context(std::span<const shell::embedded::EmbeddedAsset> page) {
  Result<shell::Context> result = fail("the context thread did not run");
  const auto ran = platform::run_on_thread_with_stack(kContextStackBytes, "build-context", [&result, page] {
    try {
      result = shell::application_context();
      if (result) result->page = page;
    } catch (const std::exception& error) {
      result = fail(error.what());
    }
  });
  if (!ran) return fail("failed to create a thread with an 8 MiB stack: " + ran.error());
  if (!result) return fail("the generated application context failed during creation: " + result.error());
  return result;
}

// What the command line asks of this launch.
struct LaunchOptions {
  bool help = false;
  bool version = false;
  bool automation = false;
  bool settings = false;
  bool quit = false;
  // The switches the running instance acts on, as given.
  std::vector<std::string> handed_over;
};

constexpr const char* kSettingsSwitch = "--settings";
constexpr const char* kQuitSwitch = "--quit";

std::string launch_help_text() {
  return "Usage: quorel [OPTION]\n"
         "Push-to-talk dictation: a shortcut starts and stops recording, and the text is pasted where you type.\n"
         "Started while Quorel runs, it opens the running Quorel's settings.\n"
         "\n"
         "  --settings    open the settings (of the running Quorel, or of a new one when none runs)\n"
         "  --quit        end the running Quorel\n"
         "  --version     print the version and exit\n"
         "  --help        print this help and exit\n"
         "  --automation  let WebKitWebDriver drive the page (for tests)\n";
}

Result<LaunchOptions> parse_launch_options(const std::vector<std::string>& args) {
  LaunchOptions options;
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--automation") {
      options.automation = true;
    } else if (arg == kSettingsSwitch || arg == kQuitSwitch) {
      (arg == kQuitSwitch ? options.quit : options.settings) = true;
      options.handed_over.push_back(arg);
    } else {
      return fail((arg.starts_with("-") ? "unknown option \"" : "unexpected argument \"") + quoted_input(arg) + "\"");
    }
  }
  if (options.quit && options.settings) return fail("--quit and --settings cannot be given together");
  return options;
}

// inline_body: runs on the main thread and answers there. task: runs on the runtime's task pool and
// answers when it ends. hand_off: begins on the main thread, which reads the arguments (a failure is
// answered at once), then hands the call on to work that answers it later through its resolver.
enum class Runs { inline_body, task, hand_off };

struct Command {
  Runs runs;
  std::function<Result<Body>(InvokeCall&)> body;
  std::function<Status(InvokeCall&)> hand_off = nullptr;
};

// What this start has to tell the user once the page is up: its settings file was unusable.
struct StartupNotice {
  std::mutex lock;
  std::optional<std::string> text;
  // Started with --settings: the page opens them once it listens.
  bool settings_requested = false;
};

Json simple_result_json(const SimpleResult& result) {
  Json out;
  out["success"] = result.success;
  out["error"] = result.error ? Json(*result.error) : Json(nullptr);
  return out;
}

Result<Body> nothing() { return Body{Json(nullptr)}; }

// A dictation has ended: the main thread's copies of its bytes (the answer to stop_capture, the
// body read back) are freed in the main heap, which gives them back beside the answer, not before it.
// The samples themselves are pages of their own, given back as they are freed.
void give_back_recording(shell::App& app) { app.runtime().spawn(platform::release_free_memory); }

// The licence check reads the keyring, which may wait minutes for an unlock prompt, so it runs as a
// task; the recording then starts back on the main thread, in order with stop_capture and
// cancel_capture. A stop or cancel that came in the meantime ends the start: it records nothing and
// answers null, as the page has moved on.
Status start_capture_hand_off(InvokeCall& call) {
  auto device_id = arg_optional_text(call.payload, "deviceId", "start_capture", kMaxDeviceIdBytes);
  if (!device_id) return fail(device_id.error());
  shell::App* app = call.app;
  const std::uint64_t ends = app->state<AudioCapture>().ends.load();
  app->runtime().spawn([app, ends, device = std::move(*device_id), resolver = call.resolver]() mutable {
    auto gate = require_eula();
    app->run_on_main([app, ends, gate = std::move(gate), device = std::move(device), resolver = std::move(resolver)]() mutable {
      if (!gate) return resolver->reject(gate.error());
      try {
        AudioCapture& capture = app->state<AudioCapture>();
        if (capture.ends.load() != ends) return resolver->resolve(Json(nullptr));
        auto started = capture_start(capture, std::move(device));
        if (!started) return resolver->reject(started.error());
        // Escape cancels only a recording that really started.
        set_cancel_shortcut(*app, true);
        resolver->resolve(Json(nullptr));
      } catch (const std::exception& error) {
        resolver->reject(error.what());
      }
    });
  });
  return {};
}

const std::map<std::string, Command, std::less<>>& command_table() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"get_platform", {Runs::inline_body, [](InvokeCall&) -> Result<Body> { return Body{Json("linux")}; }}},
      {"get_version",
       {Runs::inline_body, [](InvokeCall& call) -> Result<Body> { return Body{Json(call.app->context().identity.version)}; }}},
      {"quit_app", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                      call.app->exit(0);
                      return nothing();
                    }}},
      // The four commands that read or write the keyring run as tasks: a locked keyring's unlock
      // prompt may wait minutes for a person, and the window, the shortcut and every other command
      // go on meanwhile.
      {"get_eula_status",
       {Runs::task, [](InvokeCall& call) -> Result<Body> { return Body{eula_status_json(eula_status_for_page(*call.app))}; }}},
      {"accept_eula", {Runs::task, [](InvokeCall& call) -> Result<Body> {
                         if (auto recorded = record_eula_acceptance(*call.app); !recorded) return fail(recorded.error());
                         return nothing();
                       }}},
      {"set_window_mode", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                             auto text = arg_text(call.payload, "mode", "set_window_mode", kMaxModeBytes);
                             if (!text) return fail(text.error());
                             auto mode = parse_window_mode(*text);
                             if (!mode) return fail(arg_error("mode", "set_window_mode", mode.error()));
                             shell::Window* window = main_window(*call.app);
                             if (window == nullptr) return fail("no main window");
                             auto applied = apply_mode(*window, *mode, read_pill_position(*call.app));
                             if (!applied) return fail(applied.error());
                             return nothing();
                           }}},
      {"set_click_through", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                               auto enable = arg_bool(call.payload, "enable", "set_click_through");
                               if (!enable) return fail(enable.error());
                               shell::Window* window = main_window(*call.app);
                               if (window == nullptr) return fail("no main window");
                               auto set = window->set_ignore_cursor_events(*enable);
                               if (!set) return fail(set.error());
                               return nothing();
                             }}},
      {"save_pill_position", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                auto x = arg_i32(call.payload, "x", "save_pill_position");
                                if (!x) return fail(x.error());
                                auto y = arg_i32(call.payload, "y", "save_pill_position");
                                if (!y) return fail(y.error());
                                auto saved = config_set_and_save(config_store_state(*call.app), "pillPosition",
                                                                 json{{"x", *x}, {"y", *y}});
                                if (!saved) return fail(saved.error());
                                return nothing();
                              }}},
      {"load_model", {Runs::task, [](InvokeCall& call) -> Result<Body> {
                        if (auto loaded = engine::load_model(*call.app); !loaded) return fail(loaded.error());
                        return nothing();
                      }}},
      {"download_model", {Runs::task, [](InvokeCall& call) -> Result<Body> {
                            const SimpleResult downloaded = download::download_model(*call.app);
                            // Loaded here, not by whichever page heard "complete": a panel closed
                            // meanwhile would otherwise leave the model unused until a restart. A
                            // failed load is logged and shown by the engine's status.
                            if (downloaded.success) (void)engine::load_model(*call.app);
                            return Body{simple_result_json(downloaded)};
                          }}},
      {"show_model_folder", {Runs::task, [](InvokeCall& call) -> Result<Body> {
                               if (auto shown = download::show_model_folder(*call.app); !shown) return fail(shown.error());
                               return nothing();
                             }}},
      {"cancel_model_download", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                   return Body{simple_result_json(download::cancel_model_download(*call.app))};
                                 }}},
      {"model_status", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                          return Body{download::model_status(*call.app)};
                        }}},
      {"engine_status", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                           return Body{engine::engine_status_json(engine::read_engine_status(*call.app))};
                         }}},
      {"transcribe_pcm", {Runs::task, [](InvokeCall& call) -> Result<Body> {
                            // The samples go with the call: once the decode has ended, every copy
                            // of the recording is freed and the heap can give it back.
                            auto result = transcribe_pcm(*call.app, std::exchange(call.payload, Body{}));
                            give_back_recording(*call.app);
                            if (!result) return fail(result.error());
                            return Body{transcribe_result_json(*result)};
                          }}},
      {"paste_text", {Runs::task, [](InvokeCall& call) -> Result<Body> {
                        auto text = arg_text(call.payload, "text", "paste_text", kMaxPasteBytes);
                        if (!text) return fail(text.error());
                        if (auto pasted = paste_text(*call.app, *text); !pasted) return fail(pasted.error());
                        return nothing();
                      }}},
      {"get_current_hotkey", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                auto text = get_current_hotkey(*call.app);
                                return Body{text ? Json(*text) : Json(nullptr)};
                              }}},
      {"update_hotkey", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                           auto hotkey = arg_text(call.payload, "hotkey", "update_hotkey", kMaxShortcutBytes);
                           if (!hotkey) return fail(hotkey.error());
                           return Body{hotkey_result_json(update_hotkey(*call.app, *hotkey))};
                         }}},
      {"get_hotkey_warning", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                auto warning = get_hotkey_warning(*call.app);
                                return Body{warning ? Json(*warning) : Json(nullptr)};
                              }}},
      {"get_hotkey_fallback", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                 auto record = get_hotkey_fallback(*call.app);
                                 return Body{record ? hotkey_fallback_json(*record) : Json(nullptr)};
                               }}},
      {"clear_hotkey_fallback", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                   clear_hotkey_fallback(*call.app);
                                   return nothing();
                                 }}},
      {"hide_window", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                         shell::Window* window = main_window(*call.app);
                         if (window == nullptr) return fail("no main window");
                         auto hidden = window->hide();
                         if (!hidden) return fail(hidden.error());
                         return nothing();
                       }}},
      // The page has painted a frame of its window's mode at this logical size (its viewport): the
      // window a mode change concealed shows again, once that is the window's own size.
      {"reveal_window", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                           auto width = arg_i32(call.payload, "width", "reveal_window");
                           if (!width) return fail(width.error());
                           auto height = arg_i32(call.payload, "height", "reveal_window");
                           if (!height) return fail(height.error());
                           shell::Window* window = main_window(*call.app);
                           if (window == nullptr) return fail("no main window");
                           auto revealed = window->reveal(*width, *height);
                           if (!revealed) return fail(revealed.error());
                           return nothing();
                         }}},
      // The page has changed its view in place and painted it: the window's picture is made anew.
      {"renew_window", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                          shell::Window* window = main_window(*call.app);
                          if (window == nullptr) return fail("no main window");
                          auto renewed = window->renew();
                          if (!renewed) return fail(renewed.error());
                          return nothing();
                        }}},
      {"check_for_updates", {Runs::task, [](InvokeCall& call) -> Result<Body> {
                               auto manual = arg_bool(call.payload, "manual", "check_for_updates");
                               if (!manual) return fail(manual.error());
                               auto checked = run_update_check(*call.app, *manual);
                               if (!checked) return fail(checked.error());
                               return Body{respond_update_info(*checked)};
                             }}},
      {"take_startup_notice", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                 StartupNotice& notice = call.app->state<StartupNotice>();
                                 std::lock_guard guard(notice.lock);
                                 // Taken once: a page loaded again does not say it again.
                                 std::optional<std::string> text = std::exchange(notice.text, std::nullopt);
                                 return Body{text ? Json(*text) : Json(nullptr)};
                               }}},
      {"take_settings_request", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                   StartupNotice& notice = call.app->state<StartupNotice>();
                                   std::lock_guard guard(notice.lock);
                                   return Body{Json(std::exchange(notice.settings_requested, false))};
                                 }}},
      // Main thread: the tray asks GTK whether its icon is embedded.
      {"tray_icon_shown", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                             return Body{Json(call.app->state<platform::TrayIcon>().in_tray())};
                           }}},
      {"update_check_configured",
       {Runs::inline_body, [](InvokeCall&) -> Result<Body> { return Body{Json(!version_url().empty())}; }}},
      {"get_always_show_overlay",
       {Runs::inline_body, [](InvokeCall& call) -> Result<Body> { return Body{Json(get_always_show_overlay(*call.app))}; }}},
      {"set_always_show_overlay", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                     auto enabled = arg_bool(call.payload, "enabled", "set_always_show_overlay");
                                     if (!enabled) return fail(enabled.error());
                                     return Body{simple_result_json(set_always_show_overlay(*call.app, *enabled))};
                                   }}},
      {"get_auto_start",
       {Runs::inline_body, [](InvokeCall& call) -> Result<Body> { return Body{Json(get_auto_start(*call.app))}; }}},
      {"set_auto_start", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                            auto enabled = arg_bool(call.payload, "enabled", "set_auto_start");
                            if (!enabled) return fail(enabled.error());
                            return Body{simple_result_json(set_auto_start(*call.app, *enabled))};
                          }}},
      {"get_auto_update_enabled",
       {Runs::inline_body, [](InvokeCall& call) -> Result<Body> { return Body{Json(get_auto_update_enabled(*call.app))}; }}},
      {"set_auto_update_enabled", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                     auto enabled = arg_bool(call.payload, "enabled", "set_auto_update_enabled");
                                     if (!enabled) return fail(enabled.error());
                                     if (auto saved = set_auto_update_enabled(*call.app, *enabled); !saved) return fail(saved.error());
                                     return nothing();
                                   }}},
      {"open_url", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                      auto url = arg_text(call.payload, "url", "open_url", kMaxUrlBytes);
                      if (!url) return fail(url.error());
                      if (auto opened = open_url(*url); !opened) return fail(opened.error());
                      return nothing();
                    }}},
      {"get_pending_update", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                PendingUpdate& pending = pending_update_state(*call.app);
                                std::optional<UpdateInfo> copy;
                                {
                                  std::lock_guard guard(pending.lock);
                                  copy = pending.info;
                                }
                                return Body{respond_update_info(copy)};
                              }}},
      {"clear_pending_update", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                  PendingUpdate& pending = pending_update_state(*call.app);
                                  std::lock_guard guard(pending.lock);
                                  pending.info.reset();
                                  return nothing();
                                }}},
      {"is_enhancer_enabled",
       {Runs::inline_body, [](InvokeCall& call) -> Result<Body> { return Body{Json(enhancer_enabled(*call.app))}; }}},
      {"set_enhancer_enabled", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                  auto enabled = arg_bool(call.payload, "enabled", "set_enhancer_enabled");
                                  if (!enabled) return fail(enabled.error());
                                  auto saved = config_set_and_save(config_store_state(*call.app), "enhancerEnabled", *enabled);
                                  if (!saved) return fail(saved.error());
                                  return nothing();
                                }}},
      {"get_enhancer_model", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                auto model = enhancer_model(*call.app);
                                return Body{model ? Json(*model) : Json(nullptr)};
                              }}},
      {"enhancer_default_model",
       {Runs::inline_body, [](InvokeCall& call) -> Result<Body> { return Body{Json(default_enhancer_model(*call.app))}; }}},
      {"set_enhancer_model", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                auto model = arg_optional_text(call.payload, "model", "set_enhancer_model", kMaxModelBytes);
                                if (!model) return fail(model.error());
                                // A blank name means "use the default", which an absent key says.
                                nlohmann::json value = nullptr;
                                if (*model && !normalize_whitespace(**model).empty()) value = **model;
                                auto saved = config_set_and_save(config_store_state(*call.app), "enhancerModel", value);
                                if (!saved) return fail(saved.error());
                                return nothing();
                              }}},
      {"enhancer_has_api_key", {Runs::task, [](InvokeCall&) -> Result<Body> {
                                  // Only whether it can be read: the key itself never leaves the core.
                                  return Body{Json(secret_get(kOpenRouterKeyEntry).has_value())};
                                }}},
      {"enhancer_api_key_saving", {Runs::inline_body, [](InvokeCall&) -> Result<Body> {
                                     const SecretSaving saving = secret_saving(kOpenRouterKeyEntry);
                                     return Body{Json{{"saving", saving.saving},
                                                      {"error", saving.error ? Json(*saving.error) : Json(nullptr)}}};
                                   }}},
      {"enhancer_clear_api_key", {Runs::task, [](InvokeCall&) -> Result<Body> {
                                    if (auto deleted = secret_delete(kOpenRouterKeyEntry); !deleted) return fail(deleted.error());
                                    return nothing();
                                  }}},
      {"initiate_openrouter_oauth", {Runs::task, [](InvokeCall& call) -> Result<Body> {
                                       if (auto signed_in = oauth_sign_in(call.app->runtime()); !signed_in) {
                                         return fail(signed_in.error());
                                       }
                                       return nothing();
                                     }}},
      {"cancel_openrouter_oauth", {Runs::inline_body, [](InvokeCall&) -> Result<Body> {
                                     OAUTH_GENERATION.fetch_add(1);
                                     return nothing();
                                   }}},
      {"get_vocabulary", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                            return Body{vocabulary_to_json(load_vocabulary(*call.app))};
                          }}},
      {"set_vocabulary", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                            auto value = required(call.payload, "entries", "set_vocabulary");
                            if (!value) return fail(value.error());
                            const Json& list = **value;
                            if (!list.is_array()) {
                              return fail(arg_error("entries", "set_vocabulary",
                                                    "invalid type: " + describe(list) + ", expected a sequence"));
                            }
                            std::vector<Entry> entries;
                            for (const auto& item : list) {
                              auto entry = entry_from_json(item);
                              if (!entry) return fail(arg_error("entries", "set_vocabulary", entry.error()));
                              entries.push_back(std::move(*entry));
                            }
                            auto cleaned = validate_vocabulary(std::move(entries));
                            if (!cleaned) return fail(cleaned.error());
                            nlohmann::json stored = nullptr;
                            if (!cleaned->empty()) stored = vocabulary_to_stored(std::move(*cleaned));
                            auto saved = config_set_and_save(config_store_state(*call.app), "vocabulary", stored);
                            if (!saved) return fail(saved.error());
                            return nothing();
                          }}},
      {"start_capture", {Runs::hand_off, nullptr, start_capture_hand_off}},
      {"stop_capture", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                          set_cancel_shortcut(*call.app, false);
                          AudioCapture& capture = call.app->state<AudioCapture>();
                          capture.ends.fetch_add(1);
                          return Body{shell::Bytes{to_le_bytes(capture_stop(capture))}};
                        }}},
      {"cancel_capture", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                            set_cancel_shortcut(*call.app, false);
                            AudioCapture& capture = call.app->state<AudioCapture>();
                            capture.ends.fetch_add(1);
                            capture_cancel(capture);
                            return nothing();
                          }}},
      {"list_audio_devices", {Runs::inline_body, [](InvokeCall& call) -> Result<Body> {
                                return Body{audio_devices_json(list_audio_devices(*call.app->state<AudioCapture>().host))};
                              }}},
  };
  return table;
}

// Runs a body and answers its call; a defect inside a body becomes a rejection, never a crash.
void run_body(const Command& command, InvokeCall& call) {
  Result<Body> outcome = fail("no answer");
  try {
    outcome = command.body(call);
  } catch (const std::exception& error) {
    outcome = fail(error.what());
  }
  call.resolver->answer(std::move(outcome));
}

}  // namespace

Result<bool> arg_bool(const Body& payload, const char* key, const char* command) {
  auto value = required(payload, key, command);
  if (!value) return fail(value.error());
  if (!(*value)->is_boolean()) return fail(arg_error(key, command, "invalid type: " + describe(**value) + ", expected a boolean"));
  return (*value)->get<bool>();
}

Result<std::string> arg_text(const Body& payload, const char* key, const char* command, std::size_t max_bytes) {
  auto value = required(payload, key, command);
  if (!value) return fail(value.error());
  return bounded_text(**value, key, command, max_bytes);
}

Result<std::optional<std::string>> arg_optional_text(const Body& payload, const char* key, const char* command,
                                                     std::size_t max_bytes) {
  auto value = member(payload, key, command);
  if (!value) return fail(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
  auto text = bounded_text(**value, key, command, max_bytes);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::int32_t> arg_i32(const Body& payload, const char* key, const char* command) {
  auto value = required(payload, key, command);
  if (!value) return fail(value.error());
  const Json& number = **value;
  constexpr auto low = std::numeric_limits<std::int32_t>::min();
  constexpr auto high = std::numeric_limits<std::int32_t>::max();
  if (number.is_number_unsigned()) {
    if (number.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)) return static_cast<std::int32_t>(number.get<std::uint64_t>());
  } else if (number.is_number_integer()) {
    const auto whole = number.get<std::int64_t>();
    if (whole >= low && whole <= high) return static_cast<std::int32_t>(whole);
  } else {
    return fail(arg_error(key, command, "invalid type: " + describe(number) + ", expected i32"));
  }
  return fail(arg_error(key, command, "invalid value: " + describe(number) + ", expected i32"));
}

std::string serialize_simple_result(const SimpleResult& result) {
  return shell::dump_json(simple_result_json(result));
}

void respond_simple_result(shell::Resolver& resolver, Result<SimpleResult> outcome) {
  if (!outcome) return resolver.reject(outcome.error());
  resolver.resolve(simple_result_json(*outcome));
}

bool invoke_dispatch(InvokeCall& call) {
  const auto& table = command_table();
  auto found = table.find(call.command);
  if (found == table.end()) return false;
  const Command& command = found->second;
  if (command.runs == Runs::hand_off) {
    Status handed = fail("no answer");
    try {
      handed = command.hand_off(call);
    } catch (const std::exception& error) {
      handed = fail(error.what());
    }
    if (!handed) call.resolver->reject(handed.error());
    return true;
  }
  if (command.runs == Runs::task) {
    // Every task command waits for something (the network, the browser, the recognizer, the desktop,
    // its fixed paste waits), on a thread of its own that keeps no other task from starting.
    call.app->runtime().spawn([&command, owned = std::move(call)]() mutable { run_body(command, owned); });
    return true;
  }
  run_body(command, call);
  return true;
}

bool invoke_handler_call_once(InvokeCall& call) { return invoke_dispatch(call); }

Status setup_app(shell::App& app) {
  const std::string& identifier = app.context().identity.identifier;
  auto roaming = platform::roaming_data_folder();
  if (!roaming) return fail("config path: " + roaming.error());
  const std::filesystem::path config_path = *roaming / identifier / "config.json";
  auto notice = std::make_shared<StartupNotice>();
  app.manage(std::make_shared<ConfigStore>(config_path, config_load(config_path, &notice->text)));
  app.manage(notice);
  app.manage(std::make_shared<download::DownloadController>());
  app.manage(std::make_shared<PendingUpdate>());
  auto model_dir = engine::model_directory();
  if (!model_dir) return fail("model path: " + model_dir.error());
  app.manage(std::make_shared<engine::AppState>(*model_dir));

  // The audio thread lives until the process ends; nothing ever joins it.
  auto capture_buffer = std::make_shared<CaptureBuffer>();
  auto [audio_commands, audio_receiver] = make_channel<AudioCommand>();
  auto audio_host = platform::system_audio_host();
  auto audio_thread = spawn_audio_thread(std::move(audio_receiver), capture_buffer, capture_cap_notifier(app), audio_host);
  if (!audio_thread) return fail("spawn audio thread: " + audio_thread.error());
  audio_thread->detach();
  app.manage(std::make_shared<AudioCapture>(std::move(audio_commands), capture_buffer, audio_host));

  if (auto managed = manage_hotkey_state(app); !managed) return fail(managed.error());
  if (auto registered = register_saved_or_fallback(app); !registered) return fail(registered.error());

  shell::Window* window = main_window(app);
  if (window == nullptr) return fail("window init: no main window");
  if (auto placed = apply_mode(*window, WindowMode::pill, read_pill_position(app)); !placed) {
    return fail("window init: " + placed.error());
  }
  if (auto shown = window->show(); !shown) return fail("window init: " + shown.error());
  if (auto tray = setup_tray(app); !tray) return fail(tray.error());

  // Last: neither task is waited for, and nothing they do reaches start-up.
  spawn_startup_update_check(app);
  spawn_remote_config_fetch(app);
  return {};
}

int run(int argc, char** argv, std::span<const shell::embedded::EmbeddedAsset> page) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto launch = parse_launch_options(args);
  if (!launch) {
    std::fprintf(stderr, "Quorel: %s\nRun \"quorel --help\" to see the options.\n", launch.error().c_str());
    return 2;
  }
  if (launch->help) {
    std::fputs(launch_help_text().c_str(), stdout);
    return 0;
  }

  auto context = build_context(page);
  if (!context) {
    std::fprintf(stderr, "Quorel: %s\n", context.error().c_str());
    return 101;
  }
  const shell::Identity& identity = context->identity;
  if (launch->version) {
    std::printf("%s %s\n", identity.product_name.c_str(), identity.version.c_str());
    return 0;
  }

  const Result<std::filesystem::path> local = platform::local_data_folder();

  // Never destroyed: tasks may still be running when the event loop ends, and the process exits
  // without waiting for them.
  auto* runtime = new shell::Runtime(kPoolThreads);

  shell::ShellOptions options;
  options.context = &*context;
  options.runtime = runtime;
  options.setup = [settings = launch->settings](shell::App& app) -> Status {
    // First: the page asks for it as soon as it starts.
    start_early_eula_status(app);
    // The global-shortcut service, like the shell's other services, exists before setup runs.
    app.manage(std::make_shared<ShortcutPlugin>(ShortcutPlugin{platform::system_shortcut_service()}));
    app.manage(std::make_shared<TrayPlugin>(TrayPlugin{platform::create_tray_icon}));
    // A paste may bind a spare key for a while; a run killed meanwhile left it bound.
    if (auto folder = platform::runtime_folder(app.context().identity.identifier)) platform::restore_keyboard_map(*folder);
    if (auto set_up = setup_app(app); !set_up) return set_up;
    install_menu_entry(app);
    // The page cannot hear an event yet; it asks once it listens.
    StartupNotice& notice = app.state<StartupNotice>();
    std::lock_guard guard(notice.lock);
    notice.settings_requested = settings;
    return {};
  };
  options.stopped = [] {
    platform::release_spare_key();
    // A value the keyring has not taken yet ends with the process: the log says which, never the value.
    for (const auto& entry : secrets_still_kept()) {
      log::warn("quorel_lib::credentials", "[credentials] the keyring never took {}; it is lost with this run", entry);
    }
  };
  // Only the instance that stays writes its log: a second launch must not open, rotate or thin the
  // files of the one it hands over to.
  options.instance_started = [local, identity] {
    if (local) log::init({*local / identity.identifier / "logs", identity.product_name});
  };
  options.invoke = invoke_handler_call_once;
  options.max_raw_body_bytes = kMaxPcmBodyBytes;
  // The launch hands over only the switches the running instance acts on, not its folder.
  options.second_instance = [](shell::App& app, const std::vector<std::string>& switches) {
    on_second_instance(app, switches, {});
  };
  options.launch_switches = launch->handed_over;
  if (launch->quit) {
    options.alone = [] {
      std::fputs("Quorel is not running; there is nothing to quit.\n", stdout);
      return 0;
    };
  }
  options.automation = launch->automation;
  if (local) options.web_data_folder = *local / identity.identifier / "webview";
  options.icon_rgba = kTrayIconRgba;
  options.icon_size = kTrayIconSize;
  return shell::run_shell(options, argc > 0 ? argv[0] : "quorel");
}

}  // namespace quorel
