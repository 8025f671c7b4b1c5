// The shortcut grammar: any text the page or a hand-edited config.json gives as a shortcut.
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "hotkey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel;
  const std::string_view text = fuzz::text_of(data, size);
  const auto parsed = parse_hotkey(text);
  (void)parse_code(text);
  if (!parsed) return 0;
  // Every shortcut the grammar takes names a real key, whatever its case.
  if (key_code_name(parsed->key_code) == "Unidentified") std::abort();
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (parse_hotkey(upper) != parsed) std::abort();
  (void)hotkey_warning(parsed->modifiers, parsed->key_code);
  return 0;
}
