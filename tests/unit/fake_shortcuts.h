#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/shortcuts.h"

namespace quorel::testing {

// A shortcut service in memory. Like the real one, it refuses an id it already holds. Each
// request is recorded as "register <id>" or "unregister <id>", also when it fails.
class FakeShortcutService : public platform::ShortcutService {
 public:
  Status register_shortcut(std::uint32_t id, const platform::ShortcutKeys& keys, platform::ShortcutHandler handler) override {
    calls.push_back("register " + std::to_string(id));
    if (auto refused = refusals.find(id); refused != refusals.end()) {
      if (refused->second.times-- > 0) return fail(refused->second.text);
    }
    if (handlers.contains(id)) return fail("this program already uses this shortcut");
    handlers[id] = std::move(handler);
    held_keys[id] = keys;
    return {};
  }
  Status unregister_shortcut(std::uint32_t id) override {
    calls.push_back("unregister " + std::to_string(id));
    if (handlers.erase(id) == 0) return fail("no shortcut is registered under id " + std::to_string(id));
    held_keys.erase(id);
    return {};
  }

  // The next `times` registrations of `id` fail with `text`.
  void refuse(std::uint32_t id, std::string text = "another application already uses this shortcut", int times = 1000) {
    refusals[id] = {std::move(text), times};
  }
  // What the user's keyboard would cause.
  void press(std::uint32_t id) { handlers.at(id)(platform::KeyState::pressed); }
  void release(std::uint32_t id) { handlers.at(id)(platform::KeyState::released); }

  struct Refusal {
    std::string text;
    int times = 0;
  };
  std::map<std::uint32_t, Refusal> refusals;
  std::map<std::uint32_t, platform::ShortcutHandler> handlers;
  std::map<std::uint32_t, platform::ShortcutKeys> held_keys;
  std::vector<std::string> calls;
};

}  // namespace quorel::testing
