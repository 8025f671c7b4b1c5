#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"
#include "shell/app.h"

// The user's own vocabulary: spellings the recognizer hears and the form written in their place.
namespace quorel {

struct Entry {
  std::vector<std::string> heard;
  std::string write;
};

inline constexpr std::size_t kMaxVocabularyEntries = 200;
inline constexpr std::size_t kMaxHeardPerEntry = 10;
inline constexpr std::size_t kMaxVocabularyTextChars = 80;

// Trims the text and turns every inner run of Unicode White_Space into one U+0020.
std::string normalize_whitespace(std::string_view text);

// Reads one entry: an object with an array of strings `heard` and a string `write` (other members
// ignored), or the array [heard, write]. The error says what does not fit.
Result<Entry> entry_from_json(const nlohmann::json& value);
Result<Entry> entry_from_json(const shell::Json& value);
// Each entry as {"heard": [...], "write": "..."}, in that order: for the page, and, taking the
// entries' texts, as the settings file keeps them.
shell::Json vocabulary_to_json(const std::vector<Entry>& entries);
nlohmann::json vocabulary_to_stored(std::vector<Entry> entries);

// The list with its white space normalised and its blank texts and empty entries dropped, or the
// message of the first limit it breaks (10 spellings, 80 characters, 200 entries).
Result<std::vector<Entry>> validate_vocabulary(std::vector<Entry> entries);

// The entries kept under the setting "vocabulary", cleaned; never fails. An element that cannot be
// read is skipped, so one damaged element does not hide (and, at the editor's next save, destroy)
// the others; a Warn line per skipped element is written the first time that stored list is read,
// not again at every dictation. A list that breaks a limit reads as empty.
std::vector<Entry> load_vocabulary(shell::App& app);

// The text with every heard spelling, matched case-insensitively as a whole word, replaced by its
// written form; longer spellings win and written text is never scanned again. Never fails.
std::string apply_vocabulary(const std::string& text, const std::vector<Entry>& entries);

}  // namespace quorel
