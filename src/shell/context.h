#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "shell/embedded.h"

namespace quorel::shell {

struct Identity {
  std::string product_name;
  std::string identifier;
  std::string version;
};

struct WindowConfig {
  std::string label;
  std::string url;  // an asset path relative to the page's origin
  std::string title;
  double width = 0;  // logical pixels
  double height = 0;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool resizable = true;
  bool focus = true;
  bool visible = true;
};

struct Asset {
  std::string content_type;
  std::string bytes;
};

// The fixed configuration compiled into the program: identity, its windows, the shell operations
// the page may call, and the page's assets.
struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  // Per window label: the shell operations its page may call directly.
  std::map<std::string, std::set<std::string>, std::less<>> permissions;
  // The page's assets: set by the program that embeds them, empty in one that serves no page.
  std::span<const embedded::EmbeddedAsset> page;

  bool allows(std::string_view window, std::string_view operation) const;

  // The decompressed asset stored under `path` ("/index.html"), or an error for any other path.
  Result<Asset> asset(std::string_view path) const;
};

// Parses the embedded configuration. Runs once at start, on a thread of its own.
Result<Context> application_context();

}  // namespace quorel::shell
