#pragma once

#include <functional>
#include <optional>

#include "channel.h"
#include "result.h"
#include "shell/app.h"

// Request parsing: the body of a call to the core made into what the call carries, a raw body as
// it came or the JSON argument object, off the main thread.
namespace quorel::shell {

// A raw body as it came, or the JSON argument object; runs off the main thread.
Result<Body> parse_payload(bool raw, Bytes body);

// Parses request bodies off the main thread, one at a time in arrival order, so that a large or
// hostile body never holds the window and the calls still reach the dispatcher in the order the
// page made them.
class BodyParser {
 public:
  BodyParser();
  void post(std::function<void()> job) { (void)jobs_->send(std::move(job)); }

 private:
  std::optional<Sender<std::function<void()>>> jobs_;
};

}  // namespace quorel::shell
