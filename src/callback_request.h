#pragma once

#include <cstddef>
#include <optional>
#include <string>

// How the sign-in callback server reads a request while its bytes arrive. It has a header of its own
// so that this reader of outside input can be exercised alone.
namespace quorel {

// The bytes one connection has sent so far, and what is known of them.
struct CallbackRequest {
  std::string received;
  // A whole request is there, or one too large or not HTTP, which is also `malformed`.
  bool complete = false;
  bool malformed = false;
  // The request line's target, once the head is read.
  std::string target;
  // Bytes already searched for the end of the head, and, once the head is read, the whole request's
  // length: each arrival is looked at once, not the request from its start.
  std::size_t searched = 0;
  std::optional<std::size_t> length;
};

// Looks at what was appended to `received` since the last call: whether it now holds a whole request
// (its head, and the body its Content-Length declares), and its target. A head that grows past
// 64 KiB, a request line that is not HTTP or a Content-Length that is no number makes the request
// complete and malformed; a declared body over 1 MiB is not waited for.
void examine_request(CallbackRequest& request);

}  // namespace quorel
