/*
 * Rewrites spoken spellings in a text to the form the user wants, and reads, checks and writes the
 * list of entries that says which. A stored list passes from the settings through read_entry, one
 * entry at a time, and validate_vocabulary before load_vocabulary hands it out for
 * apply_vocabulary. Both text cleaning and matching work on decoded characters that remember their
 * byte range, so that unchanged text is copied byte for byte. The only state kept between calls is
 * the last damaged list that was reported.
 */
#include "vocabulary.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "config.h"
#include "log.h"
#include "text.h"

namespace quorel {
namespace {

// One decoded character and where its bytes lie; an invalid byte becomes code point -1, which matches
// nothing and is copied through as it was.
struct Char {
  UChar32 cp;
  // A half-open byte range into the decoded text: "é" at the start of a text has begin 0 and end
  // 2. The offsets mean nothing without that same text.
  std::size_t begin;
  std::size_t end;
};

// Hands each character of `text` to `visit` in turn; nothing is kept, so counting and trimming a
// whole list cost no allocation per text.
template <class Visit>
void each_char(std::string_view text, Visit&& visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t begin = at;
    UChar32 cp = 0;
    // Moves `at` past at least one byte even when the bytes are invalid, so the loop ends on any
    // input.
    U8_NEXT(bytes, at, length, cp);
    visit(Char{cp < 0 ? -1 : cp, static_cast<std::size_t>(begin), static_cast<std::size_t>(at)});
  }
}

std::vector<Char> decode(std::string_view text) {
  std::vector<Char> out;
  // A character takes at least one byte, so the byte count is enough room for all of them.
  out.reserve(text.size());
  each_char(text, [&](const Char& c) { out.push_back(c); });
  return out;
}

// Decides what counts as part of a word for the boundary tests in apply_vocabulary. Number
// characters beyond the decimal digits belong to it too, such as "½".
bool is_alphanumeric(UChar32 cp) {
  if (cp < 0) return false;
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The full lower-case mapping of one character without locale or context (root locale, the character
// alone), as UTF-16. No full mapping is longer than three code units.
struct Lower {
  std::array<UChar, 8> units{};
  std::int32_t length = 0;
  bool operator==(const Lower& other) const {
    return length == other.length && std::equal(units.begin(), units.begin() + length, other.units.begin());
  }
};

// Two characters are compared by this result, which can be longer than one unit: U+0130 gives "i"
// and a combining dot, and so differs from a plain "i".
Lower lower(UChar32 cp) {
  Lower out;
  if (cp < 0x100) {
    // The Latin-1 range maps one to one; only the capitals move, by 32 (U+00D7 is no letter).
    UChar32 mapped = cp;
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) mapped = cp + 32;
    out.units[0] = static_cast<UChar>(mapped);
    out.length = 1;
    return out;
  }
  // A code point above U+FFFF needs two UTF-16 units, a surrogate pair.
  std::array<UChar, 2> source{};
  std::int32_t source_length = 0;
  UBool error = false;
  U16_APPEND(source.data(), source_length, 2, cp, error);
  UErrorCode status = U_ZERO_ERROR;
  out.length = u_strToLower(out.units.data(), static_cast<std::int32_t>(out.units.size()), source.data(),
                            source_length, "", &status);
  // A character that cannot be mapped stands for itself.
  if (U_FAILURE(status) || error) {
    out.length = source_length;
    std::copy(source.begin(), source.begin() + source_length, out.units.begin());
  }
  return out;
}

// Compares one character with one character, so a match covers exactly as many characters as its
// pattern: "É" matches "é", but "ß" never matches "ss". Two invalid bytes are both -1 and still do
// not match.
bool same_character(UChar32 text, UChar32 pattern) {
  if (text == pattern) return text >= 0;
  if (text < 0 || pattern < 0) return false;
  return lower(text) == lower(pattern);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  each_char(text, [&](const Char&) { ++count; });
  return count;
}

// The first `count` characters, cut between characters, never inside one.
std::string first_chars(std::string_view text, std::size_t count) {
  const auto chars = decode(text);
  if (chars.size() <= count) return std::string(text);
  // The next character's first byte is where the kept part ends: for "héllo" and a count of 2 that
  // is byte 3, which leaves "hé".
  return std::string(text.substr(0, chars[count].begin));
}

std::string too_long(std::string_view text) {
  return fmt::format("\"{}\u2026\" is longer than {} characters", first_chars(text, 20), kMaxVocabularyTextChars);
}

// One item that is no string fails the whole list. An empty array passes here; validate_vocabulary
// drops its entry later.
template <class JsonT>
Result<std::vector<std::string>> string_list(const JsonT& value) {
  if (!value.is_array()) return fail("`heard` is not an array");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail("`heard` holds something other than a string");
    out.push_back(item.template get<std::string>());
  }
  return out;
}

// One heard spelling, ready for matching. `write` points into the caller's entries, which must
// stay unchanged while the rule is in use.
struct Rule {
  std::vector<Char> pattern;
  const std::string* write;
};

}  // namespace

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  each_char(text, [&](const Char& c) {
    if (is_white_space(c.cp)) {
      // The space is only noted here and written before the next visible character, so blanks at
      // either end vanish and a run inside becomes one space: "  New \t York " gives "New York".
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(c.begin, c.end - c.begin));
  });
  return out;
}

namespace {

// Accepts {"heard":["kay"],"write":"K"} and the short form [["kay"],"K"]. Other members of an
// object are ignored, and the texts are taken as they stand, without trimming or limits.
template <class JsonT>
Result<Entry> read_entry(const JsonT& value) {
  const JsonT* heard = nullptr;
  const JsonT* write = nullptr;
  if (value.is_object()) {
    auto h = value.find("heard");
    auto w = value.find("write");
    if (h == value.end()) return fail("missing field `heard`");
    if (w == value.end()) return fail("missing field `write`");
    heard = &*h;
    write = &*w;
  } else if (value.is_array()) {
    if (value.size() != 2) return fail("an entry written as an array needs exactly 2 elements");
    heard = &value[0];
    write = &value[1];
  } else {
    return fail("an entry must be an object or an array");
  }
  auto texts = string_list(*heard);
  if (!texts) return fail(texts.error());
  if (!write->is_string()) return fail("`write` is not a string");
  return Entry{std::move(*texts), write->template get<std::string>()};
}

}  // namespace

Result<Entry> entry_from_json(const nlohmann::json& value) { return read_entry(value); }
Result<Entry> entry_from_json(const shell::Json& value) { return read_entry(value); }

namespace {

template <class JsonT>
JsonT list_json(std::vector<Entry> entries) {
  JsonT out = JsonT::array();
  // A reference to the array inside `out`, so that room can be reserved and finished items land
  // there directly.
  auto& items = out.template get_ref<typename JsonT::array_t&>();
  items.reserve(entries.size());
  for (Entry& entry : entries) {
    JsonT heard = JsonT::array();
    for (std::string& text : entry.heard) heard.push_back(std::move(text));
    JsonT item = JsonT::object();
    item["heard"] = std::move(heard);
    item["write"] = std::move(entry.write);
    items.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// Copies the entries, as the caller keeps them; vocabulary_to_stored takes them over instead.
shell::Json vocabulary_to_json(const std::vector<Entry>& entries) { return list_json<shell::Json>(entries); }
nlohmann::json vocabulary_to_stored(std::vector<Entry> entries) {
  return list_json<nlohmann::json>(std::move(entries));
}

// Cleans first and applies the limits to what is left, so blank spellings and dropped entries
// count towards none. A count exactly at a limit passes; one above it fails the whole list, with
// no partial result.
Result<std::vector<Entry>> validate_vocabulary(std::vector<Entry> entries) {
  std::vector<Entry> cleaned;
  cleaned.reserve(entries.size());
  for (auto& entry : entries) {
    std::string write = normalize_whitespace(entry.write);
    std::vector<std::string> heard;
    heard.reserve(entry.heard.size());
    for (const auto& text : entry.heard) {
      std::string normal = normalize_whitespace(text);
      if (!normal.empty()) heard.push_back(std::move(normal));
    }
    if (write.empty() || heard.empty()) continue;
    if (heard.size() > kMaxHeardPerEntry) {
      return fail(fmt::format("\"{}\" has more than {} spellings", quoted_input(write), kMaxHeardPerEntry));
    }
    for (const auto& text : heard) {
      if (char_count(text) > kMaxVocabularyTextChars) return fail(too_long(text));
    }
    if (char_count(write) > kMaxVocabularyTextChars) return fail(too_long(write));
    cleaned.push_back(Entry{std::move(heard), std::move(write)});
  }
  if (cleaned.size() > kMaxVocabularyEntries) {
    return fail(fmt::format("vocabulary is limited to {} entries", kMaxVocabularyEntries));
  }
  return cleaned;
}

namespace {

// Every dictation reads the stored list again; the same damage is reported when it is first read,
// not at every dictation. Takes the damaged list as stored, or empty for an undamaged one.
bool first_read_of_damage(const std::string& damaged) {
  static std::mutex lock;
  static std::string reported;
  std::lock_guard guard(lock);
  if (damaged == reported) return false;
  reported = damaged;
  return !damaged.empty();
}

}  // namespace

std::vector<Entry> load_vocabulary(shell::App& app) {
  std::optional<nlohmann::json> stored;
  try {
    stored = config_get(config_store_state(app), "vocabulary");
  } catch (const shell::StateNotManaged&) {
    // A program without a settings store (only tests build one) has no vocabulary.
    return {};
  }
  if (!stored || !stored->is_array()) return {};
  std::vector<Entry> entries;
  std::vector<std::string> skipped;
  for (std::size_t index = 0; index < stored->size(); ++index) {
    auto entry = entry_from_json((*stored)[index]);
    if (!entry) {
      // The index is the position in the stored list, counted from 0 and including entries already
      // skipped.
      skipped.push_back(fmt::format("[vocabulary] skipped stored entry {}: {}", index, entry.error()));
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  // The whole stored list is the key, so any change to it while an entry is still damaged brings
  // the warnings again.
  if (first_read_of_damage(skipped.empty() ? std::string() : stored->dump())) {
    for (const std::string& line : skipped) log::warn("quorel_lib::vocabulary", "{}", line);
  }
  auto valid = validate_vocabulary(std::move(entries));
  // A damaged entry costs only itself, but a list that breaks a limit yields no vocabulary at all.
  if (!valid) return {};
  return std::move(*valid);
}

// Goes through the text once from left to right. Replacements go to `out` and are not searched
// again, so one entry's result cannot trigger another entry.
std::string apply_vocabulary(const std::string& text, const std::vector<Entry>& entries) {
  std::vector<Rule> rules;
  for (const auto& entry : entries) {
    for (const auto& heard : entry.heard) {
      if (!heard.empty()) rules.push_back(Rule{decode(heard), &entry.write});
    }
  }
  if (rules.empty()) return text;
  // Longest first, so that "new york" wins over "new" at the same place. The stable sort lets the
  // earlier entry win between spellings of equal length.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Rule& a, const Rule& b) { return a.pattern.size() > b.pattern.size(); });

  const std::vector<Char> chars = decode(text);
  const std::size_t n = chars.size();
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < n) {
    const Rule* winner = nullptr;
    for (const Rule& rule : rules) {
      const std::size_t m = rule.pattern.size();
      if (i + m > n) continue;
      bool matches = true;
      for (std::size_t k = 0; k < m && matches; ++k) matches = same_character(chars[i + k].cp, rule.pattern[k].cp);
      if (!matches) continue;
      // A pattern that begins or ends with a letter or digit must not touch another one there:
      // "cat" is left alone in "concatenate" but found in "cat,". A pattern such as "c++" has no
      // such demand at its end. After a refusal, shorter rules still get their turn.
      if (is_alphanumeric(rule.pattern.front().cp) && i > 0 && is_alphanumeric(chars[i - 1].cp)) continue;
      if (is_alphanumeric(rule.pattern.back().cp) && i + m < n && is_alphanumeric(chars[i + m].cp)) continue;
      winner = &rule;
      break;
    }
    if (winner != nullptr) {
      out += *winner->write;
      // Patterns are never empty, so each turn of the loop moves forward.
      i += winner->pattern.size();
    } else {
      out.append(text, chars[i].begin, chars[i].end - chars[i].begin);
      ++i;
    }
  }
  return out;
}

}  // namespace quorel
