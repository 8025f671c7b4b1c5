// The sign-in callback's request target, as the browser (or anything else on this machine) sends it.
#include "fuzz_input.h"
#include "oauth_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorel::callback_code(quorel::fuzz::text_of(data, size));
  return 0;
}
