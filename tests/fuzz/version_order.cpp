// Version texts and their order: up to three versions, one per line.
#include <compare>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel;
  std::vector<std::string_view> texts;
  std::vector<SemanticVersion> versions;
  for (std::string_view line : fuzz::parts_of(fuzz::text_of(data, size), "\n")) {
    if (versions.size() == 3) break;
    auto parsed = parse_semantic_version(line);
    if (!parsed) continue;
    // A version that parses is written back exactly as it was given.
    if (to_string(*parsed) != line) std::abort();
    texts.push_back(line);
    versions.push_back(std::move(*parsed));
  }
  // A total order in which only equal texts are equal.
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      const std::strong_ordering ij = compare_versions(versions[i], versions[j]);
      if (ij != (0 <=> compare_versions(versions[j], versions[i]))) std::abort();
      if ((ij == 0) != (texts[i] == texts[j])) std::abort();
      for (std::size_t k = 0; k < versions.size(); ++k) {
        if (ij < 0 && compare_versions(versions[j], versions[k]) < 0 && compare_versions(versions[i], versions[k]) >= 0) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
