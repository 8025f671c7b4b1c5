#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/keyboard.h"

namespace quorel::testing {

// A clipboard in memory: `content` is what the current owner offers (none: nobody owns it); its
// text is offered under the usual text forms. Every request is written to `log` ("targets",
// "read <target>", "text", "write", "watch", "wait"); a failure set for a request answers that
// error and changes nothing; a read answers too large past its limit. `paste_fetch` is what a wait
// for the paste answers.
class FakeClipboard : public platform::Clipboard {
 public:
  platform::ClipboardResult<std::vector<std::string>> targets() override {
    log.push_back("targets");
    if (targets_failure) return tl::unexpected(*targets_failure);
    if (!content) return tl::unexpected(platform::ClipboardError{platform::ClipboardFault::unavailable, "empty"});
    std::vector<std::string> names;
    if (content->text) names = {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain", "text/plain;charset=utf-8"};
    for (const auto& item : content->items) names.push_back(item.target);
    return names;
  }

  platform::ClipboardResult<platform::ClipboardData> read(const std::string& target, platform::Clock::duration,
                                                          std::size_t limit) override {
    log.push_back("read " + target);
    if (auto failed = read_failures.find(target); failed != read_failures.end()) return tl::unexpected(failed->second);
    std::optional<platform::ClipboardData> found;
    if (content) {
      for (const auto& item : content->items) {
        if (item.target == target && !found) found = item;
      }
      if (content->text && !found) found = platform::ClipboardData{target, target, 8, platform::Bytes(content->text->begin(), content->text->end())};
    }
    if (!found) return tl::unexpected(platform::ClipboardError{platform::ClipboardFault::unavailable, "not offered"});
    if (found->refused) return tl::unexpected(platform::ClipboardError{platform::ClipboardFault::declined, "refused"});
    if (found->bytes.size() > limit) return tl::unexpected(platform::ClipboardError{platform::ClipboardFault::too_large, "large"});
    return *found;
  }

  platform::ClipboardResult<std::string> read_text() override {
    log.push_back("text");
    if (text_failure) return tl::unexpected(*text_failure);
    if (!content || !content->text) return tl::unexpected(platform::ClipboardError{platform::ClipboardFault::unavailable, "no text"});
    return content->text->substr(0, content->text->find('\0'));
  }

  platform::ClipboardResult<void> write(platform::ClipboardOffer offer) override {
    log.push_back("write");
    if (write_failure) return tl::unexpected(*write_failure);
    content = std::move(offer);
    return {};
  }

  void watch_for_paste() override { log.push_back("watch"); }
  platform::PasteFetch wait_for_paste(platform::Clock::time_point) override {
    log.push_back("wait");
    return paste_fetch;
  }

  // Another program's content of one text and items, each item's type its target.
  void owned_by_other(std::optional<std::string> text, std::vector<std::pair<std::string, std::string>> items = {}) {
    platform::ClipboardOffer offer{std::move(text), {}};
    for (auto& [target, bytes] : items) offer.items.push_back({target, target, 8, platform::Bytes(bytes.begin(), bytes.end())});
    content = std::move(offer);
  }
  // The bytes offered under `target`, as text; none when it is not offered.
  std::optional<std::string> item(const std::string& target) const {
    if (!content) return std::nullopt;
    for (const auto& entry : content->items) {
      if (entry.target == target) return std::string(entry.bytes.begin(), entry.bytes.end());
    }
    return std::nullopt;
  }

  std::optional<platform::ClipboardOffer> content;
  std::vector<std::string> log;
  std::optional<platform::ClipboardError> targets_failure;
  std::optional<platform::ClipboardError> text_failure;
  std::optional<platform::ClipboardError> write_failure;
  std::map<std::string, platform::ClipboardError> read_failures;
  platform::PasteFetch paste_fetch = platform::PasteFetch::fetched;
};

// A keyboard that keeps which keys are down. `accept` limits how many events of the next injection
// go in (unset: all). `on_paste` runs when V goes down while Control is down. The focused window
// is `focused`.
class FakeKeyboard : public platform::Keyboard {
 public:
  bool wait_for_keys_released(platform::Clock::time_point) override { return true; }
  platform::FocusedWindow focused_window() override { return focused; }

  std::size_t inject(std::span<const platform::KeyEvent> events) override {
    const std::size_t taken = std::min(accept.value_or(events.size()), events.size());
    accept.reset();
    for (std::size_t i = 0; i < taken; ++i) {
      const auto& event = events[i];
      injected.push_back(event);
      if (event.down) {
        down.insert(event.key);
        if (event.key == platform::Key::v && down.count(platform::Key::control) != 0 && on_paste) on_paste();
      } else {
        down.erase(event.key);
      }
    }
    return taken;
  }

  std::optional<std::size_t> accept;
  std::set<platform::Key> down;
  std::vector<platform::KeyEvent> injected;
  std::function<void()> on_paste;
  platform::FocusedWindow focused;
};

}  // namespace quorel::testing
