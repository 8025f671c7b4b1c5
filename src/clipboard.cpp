#include "clipboard.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "eula.h"
#include "platform/launcher.h"
#include "shell/log.h"
#include "text.h"

namespace quorel {

LastTranscript LAST_TRANSCRIPT;

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::ClipboardFault;

constexpr std::string_view kLogTarget = "quorel_lib::clipboard";

// The target needs a moment to see the new clipboard owner before the keys arrive.
constexpr auto kBeforeKeystroke = 40ms;
// Applications paste asynchronously; give them this long before the clipboard may change again.
constexpr auto kAfterKeystroke = 300ms;
// With Shift still held from a shortcut such as Ctrl+Shift+Space the target ignores Ctrl+V; users
// let go within this, and after it the keys go anyway.
constexpr auto kModifierLimit = 2s;
// The latest the target may fetch the pasted text, from the keystroke on; an application that
// never pastes delays the restore by this much.
constexpr auto kFetchLimit = 2s;
// Resolving a file list must not hang on a path on a mount that does not answer.
constexpr auto kResolveLimit = 1s;
// Larger images would only exhaust memory while being checked.
constexpr std::uint64_t kMaxImageBytes = 1ull << 30;

constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";
constexpr const char* kPng = "image/png";
constexpr const char* kHtml = "text/html";
constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";

platform::Bytes bytes_of(std::string_view text) { return platform::Bytes(text.begin(), text.end()); }

std::string restore_error(const platform::ClipboardError& error) {
  switch (error.fault) {
    case ClipboardFault::timed_out:
      return std::string(kClipboardOccupied);
    case ClipboardFault::conversion:
      return std::string(kClipboardConversionFailure);
    default:
      return clipboard_unknown_error(error.cause);
  }
}

// The URI to write back for one entry of a file list; none leaves it out.
std::optional<std::string> resolve_uri(const std::string& uri) {
  auto path = platform::path_from_file_uri(uri);
  if (!path) return uri;  // not a local file: written back as captured
  std::error_code error;
  const auto final_path = std::filesystem::canonical(*path, error);
  if (error) return std::nullopt;  // gone, or it cannot be named
  auto resolved = platform::file_uri(final_path);
  return resolved ? *resolved : uri;
}

// Resolves the entries in order on a thread of their own, so that a path on a mount that does not
// answer costs at most the limit; entries not reached by then are written back as captured.
std::vector<std::string> resolve_uris(const std::vector<std::string>& uris) {
  struct Work {
    std::mutex lock;
    std::condition_variable progressed;
    std::vector<std::optional<std::string>> results;
    std::size_t done = 0;
  };
  auto work = std::make_shared<Work>();
  work->results.resize(uris.size());
  try {
    std::thread([work, uris] {
      try {
        for (std::size_t i = 0; i < uris.size(); ++i) {
          auto resolved = resolve_uri(uris[i]);
          {
            std::lock_guard held(work->lock);
            work->results[i] = std::move(resolved);
            work->done = i + 1;
          }
          work->progressed.notify_all();
        }
      } catch (const std::exception&) {
        // The entries not reached stay as captured.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: every entry stays as captured.
  }
  std::unique_lock held(work->lock);
  work->progressed.wait_until(held, Clock::now() + kResolveLimit, [&] { return work->done == uris.size(); });
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < uris.size(); ++i) {
    if (i >= work->done) {
      kept.push_back(uris[i]);
    } else if (work->results[i]) {
      kept.push_back(*work->results[i]);
    }
  }
  return kept;
}

Status paste_steps(shell::App& app, const std::string& text) {
  if (auto gate = require_eula(); !gate) return fail(gate.error());
  {
    std::lock_guard held(LAST_TRANSCRIPT.lock);
    LAST_TRANSCRIPT.text = text;
  }
  PasteDevices& devices = paste_devices(app);
  platform::Clipboard& clipboard = *devices.clipboard;

  auto snapshot = snapshot_clipboard(clipboard);
  if (auto copied = write_clipboard_text(clipboard, text); !copied) return fail("copy: " + copied.error());

  std::this_thread::sleep_until(Clock::now() + kBeforeKeystroke);
  devices.keyboard->wait_for_modifiers_released(Clock::now() + kModifierLimit);
  clipboard.watch_for_paste();
  const auto keystroke = Clock::now();
  if (auto sent = send_ctrl_v(*devices.keyboard); !sent) return fail("paste keystroke: " + sent.error());
  std::this_thread::sleep_until(Clock::now() + kAfterKeystroke);

  if (!snapshot) return {};
  // Putting the old content back before the target has fetched the text would paste that instead.
  clipboard.wait_for_paste(keystroke + kFetchLimit);
  auto current = read_clipboard_text(clipboard);
  if (current && *current == text) (void)restore_clipboard(clipboard, std::move(*snapshot));
  return {};
}

}  // namespace

std::string clipboard_unknown_error(std::string_view description) {
  return fmt::format("Unknown error while interacting with the clipboard: {}", description);
}

std::vector<std::string> parse_uri_list(std::string_view list) {
  static constexpr std::string_view kSpace(" \t\r\n\0", 5);  // some owners end the list with a NUL
  std::vector<std::string> uris;
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    const auto first = line.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
    if (line.front() == '#') continue;
    uris.emplace_back(line);
  }
  return uris;
}

Result<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(std::span<const std::uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  struct Release {
    png_image* image;
    ~Release() { png_image_free(image); }
  } release{&image};
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return fail(image.message);
  image.format = PNG_FORMAT_RGBA;
  const std::uint64_t size = std::uint64_t{image.width} * image.height * 4;
  if (size > kMaxImageBytes) return fail("the image is too large");
  try {
    // Decoding every row is what proves the file whole (each chunk's checksum, the compressed data).
    std::vector<std::uint8_t> pixels(size);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return fail(image.message);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to decode the image");
  }
  return std::pair{image.width, image.height};
}

std::optional<ClipboardSnapshot> snapshot_clipboard(platform::Clipboard& clipboard) {
  auto targets = clipboard.targets();
  if (!targets) return std::nullopt;
  auto offers = [&](std::string_view target) { return std::find(targets->begin(), targets->end(), target) != targets->end(); };
  const bool secret = offers(kPasswordHint);
  // An owner that did not answer once is taken as hung: asking it again would only add waits.
  bool hung = false;
  auto read = [&](const std::string& target) -> std::optional<platform::Bytes> {
    auto data = clipboard.read(target);
    if (data) return std::move(*data);
    hung = data.error().fault == ClipboardFault::timed_out;
    return std::nullopt;
  };
  auto make = [&](auto content) { return std::optional<ClipboardSnapshot>(ClipboardSnapshot{std::move(content), secret}); };

  if (offers(kUriList)) {
    if (auto list = read(kUriList)) {
      auto uris = parse_uri_list(std::string_view(reinterpret_cast<const char*>(list->data()), list->size()));
      if (!uris.empty()) return make(ClipboardSnapshot::Files{std::move(uris)});
    }
    if (hung) return std::nullopt;
  }
  if (offers(kPng)) {
    if (auto png = read(kPng)) {
      if (auto size = png_dimensions(*png)) return make(ClipboardSnapshot::Image{size->first, size->second, std::move(*png)});
    }
    if (hung) return std::nullopt;
  }
  if (offers(kHtml)) {
    if (auto html = read(kHtml); html && is_valid_utf8(std::string_view(reinterpret_cast<const char*>(html->data()), html->size()))) {
      auto alt = clipboard.read_text();
      return make(ClipboardSnapshot::Html{std::string(html->begin(), html->end()),
                                          alt ? std::optional<std::string>(std::move(*alt)) : std::nullopt});
    }
    if (hung) return std::nullopt;
  }
  auto text = clipboard.read_text();
  if (!text) return std::nullopt;
  return make(ClipboardSnapshot::Text{std::move(*text)});
}

Status restore_clipboard(platform::Clipboard& clipboard, ClipboardSnapshot snapshot) {
  platform::ClipboardOffer offer;
  if (auto* text = std::get_if<ClipboardSnapshot::Text>(&snapshot.content)) {
    offer.text = std::move(text->text);
  } else if (auto* html = std::get_if<ClipboardSnapshot::Html>(&snapshot.content)) {
    offer.text = html->alt_text.value_or(std::string());
    offer.items.emplace_back(kHtml, bytes_of(html->html));
  } else if (auto* image = std::get_if<ClipboardSnapshot::Image>(&snapshot.content)) {
    offer.items.emplace_back(kPng, std::move(image->png));
  } else if (auto* files = std::get_if<ClipboardSnapshot::Files>(&snapshot.content)) {
    const auto uris = resolve_uris(files->uris);
    if (uris.empty()) return fail(std::string(kClipboardConversionFailure));
    std::string list;
    std::string gnome = "copy";
    for (const auto& uri : uris) {
      list += uri + "\r\n";
      gnome += "\n" + uri;
    }
    // The list joins what the clipboard holds now instead of replacing it, so its text stays.
    if (auto current = clipboard.read_text()) offer.text = std::move(*current);
    offer.items.emplace_back(kUriList, bytes_of(list));
    offer.items.emplace_back(kGnomeFiles, bytes_of(gnome));
  }
  if (snapshot.secret) offer.items.emplace_back(kPasswordHint, bytes_of("secret"));
  if (auto written = clipboard.write(std::move(offer)); !written) return fail(restore_error(written.error()));
  return {};
}

Status write_clipboard_text(platform::Clipboard& clipboard, const std::string& text) {
  auto written = clipboard.write(platform::ClipboardOffer{text, {}});
  if (written) return {};
  if (written.error().fault == ClipboardFault::timed_out) return fail(std::string(kClipboardOccupied));
  return fail(clipboard_unknown_error("Could not place the specified text to the clipboard"));
}

Result<std::string> read_clipboard_text(platform::Clipboard& clipboard) {
  auto text = clipboard.read_text();
  if (text) return std::move(*text);
  if (text.error().fault == ClipboardFault::conversion) return fail(std::string(kClipboardConversionFailure));
  return fail(std::string(kClipboardNotAvailable));
}

PasteDevices& paste_devices(shell::App& app) {
  static std::mutex creating;
  std::lock_guard held(creating);
  try {
    return app.state<PasteDevices>();
  } catch (const shell::StateNotManaged&) {
    // First use: the desktop's own devices.
  }
  shell::App* owner = &app;  // the application outlives its managed states
  platform::PostToMain post = [owner](std::function<void()> work) { owner->run_on_main(std::move(work)); };
  auto devices = std::make_shared<PasteDevices>(PasteDevices{platform::system_clipboard(post), platform::system_keyboard(post)});
  app.manage(devices);
  return *devices;
}

Status set_clipboard_text(shell::App& app, const std::string& text) {
  return write_clipboard_text(*paste_devices(app).clipboard, text);
}

Status send_ctrl_v(platform::Keyboard& keyboard) {
  using platform::Key;
  static constexpr platform::KeyEvent kCtrlV[] = {{Key::control, true}, {Key::v, true}, {Key::v, false}, {Key::control, false}};
  constexpr std::size_t count = std::size(kCtrlV);
  const std::size_t sent = std::min(keyboard.inject(kCtrlV), count);
  if (sent == count) return {};
  bool control_down = false;
  bool v_down = false;
  for (std::size_t i = 0; i < sent; ++i) (kCtrlV[i].key == Key::control ? control_down : v_down) = kCtrlV[i].down;
  std::vector<platform::KeyEvent> releases;
  if (v_down) releases.push_back({Key::v, false});
  if (control_down) releases.push_back({Key::control, false});
  if (!releases.empty()) keyboard.inject(releases);
  return fail(fmt::format("SendInput injected {}/{} events (blocked by UIPI or another hook?)", sent, count));
}

Status paste_text(shell::App& app, const std::string& text) {
  Status done = paste_steps(app, text);
  if (!done) log::error(kLogTarget, "[paste] {}", done.error());
  return done;
}

}  // namespace quorel
