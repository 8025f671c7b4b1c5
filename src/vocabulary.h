#pragma once

#include <string>
#include <vector>

#include "shell/app.h"

// The user's own vocabulary: spellings the recognizer hears and the form written in their place.
namespace quorel {

struct Entry {
  std::vector<std::string> heard;
  std::string write;
};

// The entries kept in the settings; never fails and logs nothing.
std::vector<Entry> load_vocabulary(shell::App& app);

// The text with every heard spelling replaced by its written form; never fails.
std::string apply_vocabulary(const std::string& text, const std::vector<Entry>& entries);

}  // namespace quorel
