// The model's token table, checked before the recognition library reads it.
#include "fuzz_input.h"
#include "sherpa/model_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel;
  static const fuzz::ScratchFolder folder;
  const auto tokens = folder.write("tokens.txt", fuzz::text_of(data, size));
  // The table is read first; the missing graph files only end the check after it.
  (void)sherpa::check_transducer_model({folder.path() / "none.onnx", folder.path() / "none.onnx", folder.path() / "none.onnx", tokens}, 80);
  return 0;
}
