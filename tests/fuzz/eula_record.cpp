// The stored acceptance record: whatever the credential store hands back.
#include <cstdlib>

#include "eula.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel;
  const std::string_view stored = fuzz::text_of(data, size);
  // Only a record naming the current text's hash can accept it.
  if (eula_accepted(stored) && stored.find(eula_hash()) == std::string_view::npos) std::abort();
  return 0;
}
