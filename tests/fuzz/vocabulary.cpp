// The vocabulary as the page sends it or config.json keeps it, then applied to a transcript: a JSON
// list, a line break, and the transcript.
#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "vocabulary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel;
  const std::string_view input = fuzz::text_of(data, size);
  const std::size_t line_end = input.find('\n');
  const std::string_view list = input.substr(0, line_end);
  const std::string transcript(line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1));
  (void)normalize_whitespace(transcript);

  const auto value = nlohmann::json::parse(list, nullptr, false);
  if (!value.is_array()) return 0;
  std::vector<Entry> entries;
  for (const auto& element : value) {
    if (auto entry = entry_from_json(element)) entries.push_back(std::move(*entry));
  }
  auto valid = validate_vocabulary(std::move(entries));
  if (!valid) return 0;
  (void)vocabulary_to_json(*valid).dump();
  (void)apply_vocabulary(transcript, *valid);
  return 0;
}
