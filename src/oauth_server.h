#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel.h"
#include "result.h"

// The short-lived HTTP server on the IPv4 loopback address to which the browser comes back during an
// OpenRouter sign-in, carrying the authorisation code in its query.
namespace quorel {

inline constexpr std::uint16_t OAUTH_CALLBACK_PORT = 7396;

// Sign-ins that passed the licence gate plus cancellations, 0 at start, never decreased. A waiting
// sign-in whose number is no longer the current value gives up with CANCELLED_ERROR.
extern std::atomic<std::uint64_t> OAUTH_GENERATION;

inline constexpr std::string_view CANCELLED_ERROR = "OAuth flow cancelled";

// How long a sign-in waits for the browser.
inline constexpr std::chrono::seconds kCallbackWaitLimit{300};

// The authorisation code of a request target (path and query as the request line carries it): the
// value of the first query member named exactly "code", decoded as a form does ("+" is a space,
// percent escapes are bytes, bytes that are not UTF-8 become U+FFFD). None when the target is not a
// valid address below http://localhost or has no such member; the code itself may be empty.
std::optional<std::string> callback_code(std::string_view target);

// A listening socket on 127.0.0.1 and the connections it has accepted. Requests are read only while
// the wait below runs; releasing the server closes the socket and every connection, answered or not.
class CallbackServer {
 public:
  CallbackServer(CallbackServer&&) noexcept;
  CallbackServer& operator=(CallbackServer&&) noexcept;
  ~CallbackServer();

  struct Impl;

 private:
  friend Result<CallbackServer> oauth_callback_bind(std::uint16_t port);
  friend void oauth_callback_wait(CallbackServer server, Sender<Result<std::string>> result, std::uint64_t generation,
                                  std::chrono::milliseconds limit);
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listens on 127.0.0.1 at `port`, trying every 100 ms for one second while the port is taken; then
// fails with "Port {} is already in use ({}). Close the conflicting app and try again." and the last
// failure's text. Blocking.
Result<CallbackServer> oauth_callback_bind(std::uint16_t port = OAUTH_CALLBACK_PORT);

// Answers the browser's requests until one carries a code (204 without one, the "return to Quorel" page
// with it) and sends that code through `result`; or sends "OAuth flow timed out. Please try again."
// after `limit`, "OAuth flow cancelled" once OAUTH_GENERATION differs from `generation` (checked at
// least every 250 ms), or "callback server error: {}". Then releases the server. Blocking; a closed
// channel only drops the result.
void oauth_callback_wait(CallbackServer server, Sender<Result<std::string>> result, std::uint64_t generation,
                         std::chrono::milliseconds limit = kCallbackWaitLimit);

}  // namespace quorel
