// config.json as it lies on disk, hand-edited or damaged, read at start and written back by a save.
#include <cstdlib>

#include "config.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel;
  static const fuzz::ScratchFolder folder;
  const auto path = folder.write("config.json", fuzz::text_of(data, size));
  ConfigStore store(path, config_load(path));
  if (!store.values.is_object()) std::abort();
  // Whatever was read, a save writes it back.
  if (!config_set_and_save(store, "fuzz", true)) std::abort();
  return 0;
}
