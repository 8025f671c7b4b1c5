// The chat completion's answer body, as the enhancer reads it.
#include "enhancer.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel;
  const auto response = parse_chat_response(fuzz::text_of(data, size));
  if (response) (void)extract_completion(*response);
  return 0;
}
