// A request to the sign-in callback server, as anything on this machine may send it, cut into the
// pieces in which the network may deliver it. The first byte sets the size of the pieces.
#include <cstdlib>

#include "callback_request.h"
#include "fuzz_input.h"
#include "oauth_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel;
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view input = fuzz::text_of(data + 1, size - 1);
  // As the server reads: a piece at a time, until the request is whole.
  CallbackRequest arriving;
  for (std::size_t at = 0; at < input.size() && !arriving.complete; at += piece) {
    arriving.received.append(input.substr(at, piece));
    examine_request(arriving);
  }
  // However the bytes were cut, the same bytes read at once give the same request.
  CallbackRequest whole;
  whole.received = arriving.received;
  examine_request(whole);
  if (whole.complete != arriving.complete || whole.malformed != arriving.malformed || whole.target != arriving.target ||
      whole.length != arriving.length) {
    std::abort();
  }
  if (arriving.length && arriving.complete && arriving.received.size() < *arriving.length) std::abort();
  if (arriving.complete && !arriving.malformed) (void)callback_code(arriving.target);
  return 0;
}
