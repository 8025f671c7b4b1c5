#include "enhancer.h"

namespace quorel {

// There is no enhancer to switch on yet: transcripts always keep the recognised text.
bool enhancer_enabled(shell::App&) { return false; }

Result<std::string> enhance_transcript(shell::App&, const std::string&, const std::vector<Entry>&) {
  return fail("the enhancer is not available");
}

}  // namespace quorel
