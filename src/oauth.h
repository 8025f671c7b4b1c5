#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "oauth_server.h"
#include "result.h"
#include "shell/runtime.h"

// Signing in to OpenRouter: the OAuth authorisation-code flow with PKCE (S256) through the user's
// browser and the local callback server, ending with an API key in the credential entry
// "openrouter_api_key". Nothing here writes to the log: the verifier, the code, the key and the
// authorisation address go nowhere but into their requests and the credential entry.
namespace quorel {

// The build settings: OpenRouter's sign-in page and key exchange (below OPENROUTER_URL) and the
// maker's page that forwards the browser to the callback server (OAUTH_CALLBACK_URL).
std::string_view openrouter_auth_url();
std::string_view openrouter_keys_url();
std::string_view oauth_callback_url();
// The callback server's port: the build setting OAUTH_CALLBACK_PORT where set, else 7396.
std::uint16_t oauth_callback_port();

// Hands the authorisation address to a browser; fails with the launcher's text.
using BrowserOpener = std::function<Status(const std::string& address)>;

// Where a sign-in goes; the defaults are the build settings and the user's default browser (given
// 10 seconds to start). Tests point the addresses at stand-ins.
struct OAuthSettings {
  std::string auth_url{openrouter_auth_url()};
  std::string keys_url{openrouter_keys_url()};
  std::string callback_url{oauth_callback_url()};
  std::uint16_t callback_port = oauth_callback_port();
  BrowserOpener open_browser;  // empty: the default browser
};

struct Pkce {
  std::string verifier;   // 32 random bytes, unpadded base64url: 43 characters
  std::string challenge;  // S256 of the verifier
};

// A fresh verifier from the cryptographic random source and its challenge.
Result<Pkce> new_pkce();

// Unpadded base64url of the SHA-256 of the verifier's bytes.
std::string pkce_challenge(std::string_view verifier);

// The sign-in page's address: auth_url?callback_url=<percent-encoded>&code_challenge=<challenge>
// &code_challenge_method=S256. Every byte of the callback address outside A-Z a-z 0-9 - . _ ~ is
// percent-encoded with uppercase digits.
std::string authorization_url(std::string_view auth_url, std::string_view callback_url, std::string_view challenge);

// The key of an exchange answer: one JSON object whose member "key" (given at most once) is a text or
// null; other members are ignored. None when the key is absent or null.
Result<std::optional<std::string>> parse_token_response(std::string_view body);

// One whole sign-in; the bind and the callback wait run on the runtime's blocking pool. Fails with the
// first failing step's text (CANCELLED_ERROR when cancelled or superseded). The key is stored only at
// the very end, so any failure leaves the earlier key in place.
Status oauth_sign_in(shell::Runtime& runtime, const OAuthSettings& settings = {});

}  // namespace quorel
