// The update manifest as the asset host serves it, read as the update check reads it.
#include "asset_host.h"
#include "fuzz_input.h"
#include "updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel;
  const auto served = read_text_member(fuzz::text_of(data, size), "version", MemberRule::required_text);
  if (!served) {
    (void)escape_for_log(served.error());
    return 0;
  }
  std::string_view text = **served;
  (void)escape_for_log(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  const auto latest = parse_semantic_version(text);
  if (!latest) return 0;
  const auto running = parse_semantic_version("2.4.0");
  (void)compare_versions(*latest, *running);
  (void)serialize_update_info(UpdateInfo{true, to_string(*running), to_string(*latest), "https://example.invalid"});
  return 0;
}
