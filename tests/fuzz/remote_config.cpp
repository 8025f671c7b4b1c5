// The remote configuration as the asset host serves it, read as the start-up fetch reads it.
#include "asset_host.h"
#include "fuzz_input.h"
#include "remote_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel;
  const auto model = read_text_member(fuzz::text_of(data, size), "defaultEnhancerModel", MemberRule::optional_text_or_null);
  if (!model) {
    (void)escape_for_log(model.error());
    return 0;
  }
  if (*model) {
    (void)is_valid_model_id(**model);
    (void)escape_for_log(**model);
  }
  return 0;
}
