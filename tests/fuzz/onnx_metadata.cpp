// The model's files, checked before the recognition library reads them: the encoder, the decoder and
// the joiner (ONNX) and the token table, separated by the line "--quorel-next-file--"; a missing one is
// empty.
#include "fuzz_input.h"
#include "sherpa/model_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel;
  static const fuzz::ScratchFolder folder;
  const auto parts = fuzz::parts_of(fuzz::text_of(data, size), "\n--quorel-next-file--\n");
  const char* names[] = {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"};
  std::filesystem::path files[4];
  for (std::size_t i = 0; i < 4; ++i) files[i] = folder.write(names[i], i < parts.size() ? parts[i] : std::string_view());
  (void)sherpa::read_onnx_signature(files[0]);
  (void)sherpa::check_transducer_model({files[0], files[1], files[2], files[3]}, 80);
  return 0;
}
