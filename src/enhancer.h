#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "shell/app.h"
#include "vocabulary.h"

// The optional language-model pass (OpenRouter chat completions) that cleans up a transcript before
// the vocabulary is applied.
namespace quorel {

inline constexpr std::string_view kBuiltInEnhancerModel = "google/gemini-3.1-flash-lite";

// Whether the user has switched the enhancer on (the setting "enhancerEnabled" is the boolean true).
bool enhancer_enabled(shell::App& app);
// The user's model, "enhancerModel", exactly as stored when it is a non-empty string.
std::optional<std::string> enhancer_model(shell::App& app);
// The maker's default model when it is a valid identifier, else kBuiltInEnhancerModel.
std::string default_enhancer_model(shell::App& app);

// The build settings OPENROUTER_URL (scheme and host, no path) and OPENROUTER_REFERER.
std::string_view openrouter_url();
std::string_view openrouter_referer();

// Where the request goes and what it names as its site; the defaults are the build settings. Tests
// point the address at a stand-in and may shorten the time-out.
struct EnhancerSettings {
  std::string base_url{openrouter_url()};
  std::string referer{openrouter_referer()};
  std::optional<std::uint64_t> timeout_seconds;  // none: enhancer_timeout_seconds of the text
};

// Whole-request time-out for a transcript of `bytes` UTF-8 bytes: 15 s, plus one per 200 bytes, at most 90 s.
std::uint64_t enhancer_timeout_seconds(std::size_t bytes);
// The answer's token budget: 1024 to 8192, growing with the transcript.
std::uint64_t enhancer_max_tokens(std::size_t bytes);

// The instructions for the model, with the vocabulary as spelling hints when there is any.
std::string build_system_prompt(const std::vector<Entry>& entries);

// The decoded answer of a chat completion; only what the enhancer reads.
struct ChatResponse {
  struct Message {
    std::optional<std::string> content;
  };
  struct Choice {
    std::optional<Message> message;
    std::optional<std::string> finish_reason;
  };
  struct ApiError {
    std::optional<std::string> message;
  };
  std::optional<std::vector<Choice>> choices;
  std::optional<ApiError> error;
};

// Decodes a response body: one JSON object, every member optional, no member given twice.
Result<ChatResponse> parse_chat_response(std::string_view body);

// The first choice's trimmed content, or why the answer holds none.
Result<std::string> extract_completion(const ChatResponse& response);

// The cleaned-up transcript, or why there is none; callers keep the recognised text on any error. No
// error text holds the API key.
Result<std::string> enhance_transcript(shell::App& app, const std::string& transcript, const std::vector<Entry>& entries,
                                       const EnhancerSettings& settings = {});

}  // namespace quorel
