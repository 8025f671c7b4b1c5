/*
 * Downloads a small JSON document, pulls one text member out of it by a streaming parse, and
 * supplies two helpers: a wait that can end early and an escaper for log text. The public
 * functions share no state, so the caller passes results from one to the next. Fetching returns
 * the body without looking at its content; syntax and types are judged only when a member is read.
 * There the parser drives a reader object through events, and the first event that returns false
 * ends the parse. Fetching and reading turn standard exceptions into failed results.
 */
#include "asset_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "http.h"
#include "text.h"

namespace quorel {
namespace {

using nlohmann::json;

constexpr std::uint64_t request_seconds = 10;
constexpr std::chrono::milliseconds wait_step{50};

bool is_error_status(long status) { return status >= 400 && status <= 599; }

std::string describe_integer(std::string_view digits) { return fmt::format("integer `{}`", digits); }

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
std::string parser_message(const std::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Walks the document without building it: only the watched member's value is kept, so neither a
// deeply nested nor a large ignored member costs more than the walk itself.
class MemberReader final : public nlohmann::json_sax<json> {
 public:
  MemberReader(std::string_view name, MemberRule rule) : name_(name), rule_(rule) {}

  bool null() override { return value("null", std::nullopt, true); }
  bool boolean(bool val) override { return value(fmt::format("boolean `{}`", val), std::nullopt, false); }
  // The parser sends negative integers here and non-negative ones to number_unsigned, so both must
  // give the same wording.
  bool number_integer(number_integer_t val) override {
    return value(describe_integer(std::to_string(val)), std::nullopt, false);
  }
  bool number_unsigned(number_unsigned_t val) override {
    return value(describe_integer(std::to_string(val)), std::nullopt, false);
  }
  bool number_float(number_float_t, const string_t& text) override {
    return value(fmt::format("floating point `{}`", text), std::nullopt, false);
  }
  // A string is the one kind that hands over its text. The quoted, escaped form shows up only when
  // the document itself is a bare string, since a watched string is accepted.
  bool string(string_t& val) override { return value("string " + json(val).dump(), val, false); }
  bool binary(binary_t&) override { return value("binary data", std::nullopt, false); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    // A watched object is refused here, while an ignored one is entered at depth 2 or more, where
    // keys are not compared. With {"a":{"v":1},"v":"x"}, reading "v" therefore gives "x".
    if (depth_ == 1 && !value("map", std::nullopt, false)) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& val) override {
    if (depth_ != 1) return true;
    watching_ = val == name_;
    // seen_ is also set by an accepted null, so {"v":null,"v":"1"} fails at the second key, before
    // its value is read.
    if (watching_ && seen_) return refuse(fmt::format("duplicate field `{}`", name_));
    return true;
  }
  bool end_object() override {
    --depth_;
    // Absence is certain only once the outermost object closes, because the member may come last.
    if (depth_ == 0 && !seen_ && rule_ == MemberRule::required_text) {
      return refuse(fmt::format("missing field `{}`", name_));
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ <= 1 && !value("sequence", std::nullopt, false)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    return refuse(parser_message(error));
  }

  const std::string& error() const { return error_; }
  const std::optional<std::string>& text() const { return text_; }

 private:
  // A value event. Only the document itself (depth 0) and the watched member's value (depth 1) matter;
  // containers report themselves here before they are entered.
  bool value(const std::string& kind, const std::optional<std::string>& text, bool is_null) {
    if (depth_ == 0) return refuse("invalid type: " + kind + ", expected an object");
    if (depth_ != 1 || !watching_) return true;
    watching_ = false;
    seen_ = true;
    if (text) {
      text_ = text;
      return true;
    }
    if (is_null && rule_ == MemberRule::optional_text_or_null) return true;
    const char* expected = rule_ == MemberRule::optional_text_or_null ? "a string or null" : "a string";
    return refuse(fmt::format("invalid type: {}, expected {} for field `{}`", kind, expected, name_));
  }

  // Keeps the first reason; the false it returns makes the parser stop.
  bool refuse(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // A view, so the name passed in must outlive the reader.
  std::string_view name_;
  MemberRule rule_;
  // 0 is outside the root object, 1 directly inside it, and higher values are nested containers.
  int depth_ = 0;
  bool watching_ = false;
  bool seen_ = false;
  std::optional<std::string> text_;
  std::string error_;
};

// Negative codes would count as control characters too, so the caller must sort out undecodable
// bytes first.
bool is_control(std::int32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

}  // namespace

Result<std::string> fetch_asset_document(const std::string& url) {
  try {
    auto client = http_client_with_timeout(request_seconds);
    if (!client) return fail(client.error());
    long status = 0;
    bool too_long = false;
    std::string body;
    HttpRequest request;
    request.url = url;
    // An error answer is decided by its status alone; its body is not read.
    auto head = client->stream(
        request,
        [&](const HttpResponseHead& got) {
          status = got.status;
          return !is_error_status(status);
        },
        [&](std::string_view chunk) {
          // Tested before appending, so the body never grows past the limit; one of exactly
          // 1048576 bytes still passes.
          if (body.size() + chunk.size() > asset_document_limit) {
            too_long = true;
            return false;
          }
          body.append(chunk);
          return true;
        });
    // The reasons noted by the callbacks come before head's own error, so a stop they asked for is
    // reported by its cause. If no status arrived, it stays 0 and head decides.
    if (is_error_status(status)) return fail(status_text(status));
    if (too_long) return fail(fmt::format("the answer is longer than {} bytes", asset_document_limit));
    if (!head) return fail(head.error());
    return body;
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

Result<std::optional<std::string>> read_text_member(std::string_view document, std::string_view name, MemberRule rule) {
  try {
    // The JSON reader would pass over a byte-order mark in silence; the document allows none.
    if (document.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte-order mark before the JSON value");
    MemberReader reader(name, rule);
    // The final true makes the parse strict: text after the object is an error even when the
    // member was already found.
    const bool read = json::sax_parse(document.begin(), document.end(), &reader, json::input_format_t::json, true);
    if (!read || !reader.error().empty()) {
      return fail(reader.error().empty() ? std::string("invalid JSON document") : reader.error());
    }
    return reader.text();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

bool wait_while_wanted(std::chrono::milliseconds delay, const std::function<bool()>& still_wanted) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    // Asked before the deadline is checked, so even a zero delay asks once, and a refusal during
    // the last sleep still gives false. A 120 ms delay sleeps about 50, 50 and 20 ms.
    if (!still_wanted()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, wait_step));
  }
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // Moves i past what it read, so start to i is the character's original bytes, copied unchanged
    // when harmless.
    const std::int32_t code = next_code_point(text, i);
    if (code < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
    } else if (!is_control(code)) {
      out.append(text.substr(start, i - start));
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{{{:x}}}", code);
    }
  }
  return out;
}

}  // namespace quorel
