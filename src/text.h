#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <unicode/umachine.h>

namespace quorel {

// The code point of the UTF-8 sequence at `i`, moving `i` past it; -1 for a byte that starts no valid
// sequence (overlong forms and surrogates included), moving `i` by that one byte.
UChar32 next_code_point(std::string_view text, std::size_t& i);

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart, as browsers decode.
std::string utf8_with_replacement(std::string_view bytes);

// Equal when only the case of ASCII letters differs.
bool ascii_iequals(std::string_view a, std::string_view b);

// The Unicode White_Space property; an invalid sequence (negative) is not white space.
bool is_white_space(UChar32 c);

// Without leading and trailing white space. Bytes that are not UTF-8 count as text.
std::string_view trim_white_space(std::string_view text);

// How much of an outside input a message quotes: a page or a file can send megabytes, and an error
// text or a log line must stay readable.
constexpr std::size_t kQuotedInputChars = 100;

// The first `max_chars` characters of `text` as valid UTF-8, with an ellipsis when more followed.
std::string quoted_input(std::string_view text, std::size_t max_chars = kQuotedInputChars);

// Follows a JSON text byte by byte and tells the bytes of its strings from the rest, so that a scan
// of its structure can pass over whatever the strings hold.
class JsonStringScanner {
 public:
  enum class Byte {
    outside,  // between strings
    quote,    // a string's opening or closing quote
    content,  // a byte of a string that is neither a quote nor part of an escape
    escape,   // a string's backslash, or the byte it escapes
  };

  // What `c`, the text's next byte, is.
  Byte next(char c);

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// How deeply the arrays and objects of a JSON text nest: 0 for a scalar. Strings are skipped, so it is
// exact for valid JSON, and a text can be measured before a parser recurses into it.
std::size_t json_nesting_depth(std::string_view text);

}  // namespace quorel
