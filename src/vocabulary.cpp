#include "vocabulary.h"

namespace quorel {

// No vocabulary is kept yet, so transcripts pass through unchanged.
std::vector<Entry> load_vocabulary(shell::App&) { return {}; }

std::string apply_vocabulary(const std::string& text, const std::vector<Entry>&) { return text; }

}  // namespace quorel
