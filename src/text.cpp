/*
 * Works on UTF-8 and JSON text that may be malformed. Validation, trimming and quoting walk the
 * text through next_code_point, which moves at least one byte a call, so their loops end on any
 * input. The depth count instead feeds its bytes, in order from the first, to a JsonStringScanner,
 * whose two flags are all it remembers.
 */
#include "text.h"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorel {

UChar32 next_code_point(std::string_view text, std::size_t& i) {
  // A window of at most one sequence keeps ICU's 32-bit offsets valid for text of any length.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + i);
  // The caller must keep i below text.size(), because U8_NEXT reads its first byte without looking
  // at the length.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - i, 4));
  std::int32_t read = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, read, length, c);
  // U8_NEXT can step over several bytes of a broken sequence, so its offset counts only on
  // success. For E2 82 41 the first call moves one byte, the second rejects 82 and the third still
  // finds the A.
  i += c < 0 ? 1 : static_cast<std::size_t>(read);
  return c;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (next_code_point(bytes, i) < 0) return false;
  }
  return true;
}

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last_end = text.size();
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t begin = i;
    if (is_white_space(next_code_point(text, i))) continue;
    if (first == text.size()) first = begin;
    // Follows the latest character that is not white space, so inner gaps survive: " a b " ends
    // with first 1 and last_end 4, which gives "a b".
    last_end = i;
  }
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last_end - first);
}

std::string quoted_input(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t chars = 0; chars < max_chars && i < text.size(); ++chars) next_code_point(text, i);
  std::string out = utf8_with_replacement(text.substr(0, i));
  if (i < text.size()) out += "\u2026";
  return out;
}

JsonStringScanner::Byte JsonStringScanner::next(char c) {
  if (!in_string_) {
    in_string_ = c == '"';
    return in_string_ ? Byte::quote : Byte::outside;
  }
  // Comes before the quote test, so an escaped quote does not close the string.
  if (escaped_) {
    escaped_ = false;
    return Byte::escape;
  }
  if (c == '\\') {
    escaped_ = true;
    return Byte::escape;
  }
  if (c == '"') {
    in_string_ = false;
    return Byte::quote;
  }
  return Byte::content;
}

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  JsonStringScanner strings;
  for (const char c : text) {
    if (strings.next(c) != JsonStringScanner::Byte::outside) continue;
    if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard above keeps a surplus closing bracket from wrapping the unsigned depth.
      --depth;
    }
  }
  return deepest;
}

}  // namespace quorel
