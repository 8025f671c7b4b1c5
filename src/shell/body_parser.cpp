#include "shell/body_parser.h"

#include <pthread.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "text.h"

namespace quorel::shell {
namespace {

using json = Json;

// Deeper than any argument object; past it the body is refused before the reader recurses into it.
constexpr std::size_t kMaxJsonDepth = 64;

// The reader's message, with its excerpt of the body cut short.
std::string json_error_text(const json::exception& error) {
  constexpr std::string_view kExcerpt = "last read: '";
  const std::string_view message = error.what();
  const std::size_t at = message.find(kExcerpt);
  if (at == std::string_view::npos) return std::string(message);
  std::string_view excerpt = message.substr(at + kExcerpt.size());
  if (excerpt.ends_with('\'')) excerpt.remove_suffix(1);
  return std::string(message.substr(0, at + kExcerpt.size())) + quoted_input(excerpt) + "'";
}

}  // namespace

Result<Body> parse_payload(bool raw, Bytes body) {
  if (raw) return Body{std::move(body)};
  if (body.empty()) return Body{json(nullptr)};
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (json_nesting_depth(text) > kMaxJsonDepth) {
    return fail("invalid JSON body: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return Body{json::parse(text)};
  } catch (const json::exception& error) {
    return fail("invalid JSON body: " + json_error_text(error));
  }
}

BodyParser::BodyParser() {
  auto [jobs, receiver] = make_channel<std::function<void()>>();
  jobs_ = std::move(jobs);
  // Lives as long as the process, like the application that owns the sending end.
  std::thread([receiver = std::move(receiver)]() mutable {
    // At most 15 characters: a longer name is refused and the thread keeps the process's.
    pthread_setname_np(pthread_self(), "quorel-ipc");
    while (auto job = receiver.recv()) (*job)();
  }).detach();
}

}  // namespace quorel::shell
