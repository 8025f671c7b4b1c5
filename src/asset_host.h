#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

// The small JSON documents the program reads from the maker's asset host ("version.json",
// "remote-config.json"): how they are fetched, how their one member is read, and how texts that came
// from there are made safe for a log line.
namespace quorel {

// The documents are a few dozen bytes; a longer answer is refused rather than held in memory.
inline constexpr std::size_t asset_document_limit = 1024 * 1024;

// GETs the document with a client whose whole request must end within 10 seconds. A status from 400
// to 599 fails with its status text ("HTTP 404 Not Found"); any other final status gives the body.
Result<std::string> fetch_asset_document(const std::string& url);

enum class MemberRule {
  required_text,          // absent, null or another type fails
  optional_text_or_null,  // absent and null both give none
};

// Reads the member `name` of a document that is one JSON object, surrounded by JSON whitespace and
// nothing else (no byte-order mark, no trailing text). Other members are ignored, whatever they hold.
// The member given twice fails, as does a value of the wrong type.
Result<std::optional<std::string>> read_text_member(std::string_view document, std::string_view name, MemberRule rule);

// The text with every control character (C0, DEL, C1, U+2028, U+2029) written as an escape ("\n",
// "\u{1b}") and every byte that is not part of valid UTF-8 as "\xff", so that a text from the network
// cannot end a log line early or forge one.
std::string escape_for_log(std::string_view text);

// The start-up wait of the tasks that read these documents: `delay` in short steps, giving false as
// soon as `still_wanted` says no, so that a task of an application that has ended lets its thread go
// at once instead of holding it for the rest of the wait.
bool wait_while_wanted(std::chrono::milliseconds delay, const std::function<bool()>& still_wanted);

}  // namespace quorel
