#pragma once

#include <string>
#include <vector>

#include "result.h"
#include "shell/app.h"
#include "vocabulary.h"

// The optional language-model pass that cleans up a transcript before the vocabulary is applied.
namespace quorel {

// Whether the user has switched the enhancer on; never fails.
bool enhancer_enabled(shell::App& app);

// The cleaned-up transcript, or why there is none; callers keep the recognised text on any error.
Result<std::string> enhance_transcript(shell::App& app, const std::string& transcript, const std::vector<Entry>& entries);

}  // namespace quorel
