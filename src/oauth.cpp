/*
 * Runs one browser sign-in from the agreement check to the stored key. oauth_sign_in turns
 * exceptions into a Status around sign_in, which makes the PKCE pair, binds the callback server on
 * the blocking pool, hands it to a second pool task and only then opens the browser. The code
 * comes back over a channel, and exchange_code trades it with the verifier for the key that
 * parse_token_response reads from the answer. The generation number is raised before the bind, so
 * that an older wait gives up, and the server listens before the browser can call back.
 */
#include "oauth.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/unistr.h>

#include <array>
#include <exception>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "channel.h"
#include "credentials.h"
#include "enhancer.h"
#include "eula.h"
#include "http.h"
#include "platform/launcher.h"

namespace quorel {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kExchangeSeconds = 30;
// On Linux a launcher may stay until the browser closes; the sign-in does not wait for that.
constexpr auto kBrowserBound = 10s;
// The bind itself gives up after one second; this only bounds a blocking pool that is slow to run it.
constexpr auto kBindBound = 30s;
// The waiting task reports within a slice of its own deadline; this only bounds a task that never ran.
constexpr auto kChannelBound = kCallbackWaitLimit + 30s;
constexpr std::size_t kErrorBodyChars = 500;
// Enough bytes for kErrorBodyChars characters and the knowledge that more followed.
constexpr std::size_t kErrorBodyBytes = 4 * kErrorBodyChars + 4;
// Bounds the success answer held in memory; a longer one is refused whole, since cut JSON could
// not be parsed.
constexpr std::size_t kMaxTokenAnswer = 1024 * 1024;

// Turns each group of three bytes into four characters without '=' padding. A tail of one byte
// gives two characters and a tail of two gives three, so 32 bytes become 10 * 4 + 3 = 43, which is
// what the reserve works out: (32 * 4 + 2) / 3 = 43.
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t chunk = (static_cast<std::uint32_t>(data[i]) << 16) |
                                (i + 1 < size ? static_cast<std::uint32_t>(data[i + 1]) << 8 : 0) |
                                (i + 2 < size ? static_cast<std::uint32_t>(data[i + 2]) : 0);
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    if (i + 1 < size) out.push_back(kAlphabet[(chunk >> 6) & 63]);
    if (i + 2 < size) out.push_back(kAlphabet[chunk & 63]);
  }
  return out;
}

// Takes the oldest entry off OpenSSL's error queue, which is kept per thread, so call it on the
// thread where the call failed.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown failure";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// The service's answer as a message may hold: valid UTF-8, at most kErrorBodyChars characters.
std::string clip_error_body(std::string_view bytes, bool more_followed) {
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size()))).toUTF8String(text);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character. Only first bytes are counted, so a cut
    // lands between characters.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the start of character 501: a text of exactly 500 characters is not cut here.
    if (characters == kErrorBodyChars) return text.substr(0, i) + "\u2026";
    ++characters;
  }
  return more_followed ? text + "\u2026" : text;
}

// The decoder's message without its excerpt of the input, which may hold part of a key.
std::string decode_error(std::string_view message) {
  const std::size_t id_end = message.find("] ");
  if (message.starts_with("[json.exception.") && id_end != std::string_view::npos) message.remove_prefix(id_end + 2);
  return std::string(message.substr(0, message.find("; last read:")));
}

// The outcome is judged in a fixed order: no status at all, a status outside 200 to 299, an
// oversized answer, a broken transfer, then the JSON itself.
Status exchange_code(const OAuthSettings& settings, const std::string& code, const std::string& verifier) {
  auto client = http_client_with_timeout(kExchangeSeconds);
  if (!client) return fail(client.error());

  nlohmann::ordered_json body;
  body["code"] = code;
  body["code_challenge_method"] = "S256";
  body["code_verifier"] = verifier;
  HttpRequest request;
  request.method = "POST";
  request.url = settings.keys_url;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = shell::dump_json(body);

  std::optional<long> status;
  std::string answer;
  bool clipped = false;
  auto sent = client->stream(
      request,
      [&](const HttpResponseHead& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        // The status picks the bound, so the head callback has to run before the first chunk.
        // `answer` never grows past `room`, which keeps the subtraction below from wrapping.
        const bool success = *status >= 200 && *status <= 299;
        const std::size_t room = success ? kMaxTokenAnswer : kErrorBodyBytes;
        if (answer.size() + chunk.size() > room) {
          answer.append(chunk.substr(0, room - answer.size()));
          // Remembered apart from `sent`, so that stopping here can be told from a transfer that
          // failed by itself.
          clipped = true;
          return false;
        }
        answer.append(chunk);
        return true;
      });
  if (!status) return fail("token exchange: " + sent.error());
  if (*status < 200 || *status > 299) {
    // An error body is quoted when it arrived whole or was cut at the bound; after a broken
    // transfer the message ends at the colon.
    const bool read = sent || clipped;
    return fail(fmt::format("Token exchange failed ({:03} {}): {}", *status, reason_phrase(*status),
                            read ? clip_error_body(answer, clipped) : std::string()));
  }
  if (clipped) return fail(fmt::format("parse token response: the answer is larger than {} bytes", kMaxTokenAnswer));
  if (!sent) return fail("parse token response: " + sent.error());
  auto key = parse_token_response(answer);
  if (!key) return fail("parse token response: " + key.error());
  // A missing key, a null and an empty text all end here, so an empty key never replaces a stored
  // one.
  if (!*key || (*key)->empty()) return fail("No key returned from OpenRouter token exchange");
  // A keyring that stalls now would lose the key the user just signed in for: it is kept until stored.
  if (auto stored = secret_keep(kOpenRouterKeyEntry, **key); !stored) return fail("store key: " + stored.error());
  return {};
}

Status sign_in(shell::Runtime& runtime, const OAuthSettings& settings) {
  if (auto gate = require_eula(); !gate) return gate;
  // fetch_add returns the old number: with 4 in place this sign-in becomes 5, and a wait still
  // holding 4 sees the difference and ends as cancelled. Doing this before the bind lets that wait
  // give up the port while oauth_callback_bind is still retrying.
  const std::uint64_t generation = OAUTH_GENERATION.fetch_add(1) + 1;
  auto pkce = new_pkce();
  if (!pkce) return fail(pkce.error());

  Result<CallbackServer> server = fail("bind callback server: the bind did not run");
  try {
    auto bound = runtime.spawn_blocking([port = settings.callback_port] { return oauth_callback_bind(port); });
    if (bound.wait_for(kBindBound) != std::future_status::ready) return fail("bind callback server: timed out");
    server = bound.get();
  } catch (const std::exception& error) {
    return fail(std::string("bind callback server: ") + error.what());
  }
  if (!server) return fail(server.error());

  auto [sender, receiver] = make_channel<Result<std::string>>();
  // The waiting task owns the server from here on; nobody waits for it to end.
  runtime.spawn_blocking([server = std::move(*server), sender = std::move(sender), generation]() mutable {
    // Both captures are moved on, which is why the lambda is mutable and can do its work just
    // once.
    oauth_callback_wait(std::move(server), std::move(sender), generation);
  });

  // Just the challenge travels through the browser; the verifier is held back until the exchange.
  const std::string address = authorization_url(settings.auth_url, settings.callback_url, pkce->challenge);
  const Status opened =
      settings.open_browser ? settings.open_browser(address) : platform::open_with_default_handler(address, kBrowserBound);
  if (!opened) return fail("open browser: " + opened.error());

  auto delivered = receiver.recv_until(Clock::now() + kChannelBound);
  // Failure has two layers: the outer one belongs to the channel, when nothing arrived in time or
  // the sender went away; the inner one is the wait's own result, such as a cancel.
  if (!delivered) {
    if (delivered.error() == RecvFault::timeout) return fail("OAuth flow timed out. Please try again.");
    return fail("callback channel closed");
  }
  if (!*delivered) return fail(delivered->error());
  return exchange_code(settings, **delivered, pkce->verifier);
}

}  // namespace

std::string_view openrouter_auth_url() {
  // Built on the first call and kept in a static, so the returned view outlives the call.
  static const std::string address = std::string(openrouter_url()) + "/auth";
  return address;
}

std::string_view openrouter_keys_url() {
  static const std::string address = std::string(openrouter_url()) + "/api/v1/auth/keys";
  return address;
}

Result<Pkce> new_pkce() {
  std::array<unsigned char, 32> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return fail("random source: " + openssl_error());
  Pkce pkce;
  pkce.verifier = base64url(random.data(), random.size());
  // The hash covers the 43 characters of the verifier text, not the 32 raw bytes, because the text
  // is what the exchange sends.
  pkce.challenge = pkce_challenge(pkce.verifier);
  return pkce;
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  // `length` is what SHA-256 wrote, 32 bytes; the rest of the larger buffer must stay out of the
  // text.
  return base64url(digest.data(), length);
}

// The challenge is base64url and needs no encoding. auth_url must come without a query of its own,
// because the '?' is added here.
std::string authorization_url(std::string_view auth_url, std::string_view callback_url, std::string_view challenge) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : callback_url) {
    // Unsigned, so that a byte of 0x80 or more shifts to an index from 8 to 15 and not to a
    // negative one. ':' is 0x3A and comes out as %3A.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return fmt::format("{}?callback_url={}&code_challenge={}&code_challenge_method=S256", auth_url, encoded, challenge);
}

Result<std::optional<std::string>> parse_token_response(std::string_view body) {
  // The JSON library skips a leading byte-order mark, so it has to be refused before parsing.
  if (body.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1 (a byte-order mark)");
  int keys = 0;
  const nlohmann::json::parser_callback_t count_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& parsed) {
    // The parsed object keeps one value per name, so duplicates show only during parsing. Depth 1
    // is the outermost object: {"key":"a","x":{"key":"b"}} counts one.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.get_ref<const std::string&>() == "key") ++keys;
    return true;
  };
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(body.begin(), body.end(), count_keys);
  } catch (const nlohmann::json::exception& error) {
    return fail(decode_error(error.what()));
  }
  if (!answer.is_object()) return fail(std::string("invalid type: ") + answer.type_name() + ", expected an object");
  if (keys > 1) return fail("duplicate field `key`");
  auto key = answer.find("key");
  if (key == answer.end() || key->is_null()) return std::optional<std::string>();
  // Names the type and leaves the value itself out of the message.
  if (!key->is_string()) return fail(std::string("invalid type: ") + key->type_name() + " for `key`, expected a string");
  return std::optional<std::string>(key->get<std::string>());
}

// Also catches what sign_in lets through, such as an exception from starting the waiting task.
Status oauth_sign_in(shell::Runtime& runtime, const OAuthSettings& settings) {
  try {
    return sign_in(runtime, settings);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace quorel
