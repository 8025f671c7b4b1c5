/*
 * Listens on the loopback port until a browser brings back the sign-in code. oauth_callback_bind
 * gets the port, and oauth_callback_wait takes whole requests from Impl::next_request in short
 * slices, checking the time limit and OAUTH_GENERATION between them. next_request drops stale
 * connections, waits for activity, accepts and reads, while examine_request decides after each
 * read whether a request is whole. callback_code then finds the code in the request target by
 * browser URL rules. Requests without a code are answered and the wait goes on; the first code, or
 * a failure, ends it and goes out over the channel.
 */
#include "oauth_server.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <list>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "callback_request.h"
#include "platform/loopback.h"
#include "text.h"

namespace quorel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An older wait looks at OAUTH_GENERATION about every kWaitSlice, so a full second of retries
// gives it time to notice a newer sign-in and release the port.
constexpr auto kBindWindow = 1s;
constexpr auto kBindPause = 100ms;
constexpr auto kWaitSlice = 250ms;

// Limits that keep one browser tab, or anything else on this machine, from holding the server: a
// connection that has not sent a whole request within this time is closed, and the oldest unfinished
// connection gives way when too many are open.
constexpr auto kConnectionPatience = 10s;
constexpr std::size_t kMaxConnections = 32;
// Compared only while the end of the head has not been found.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr auto kAnswerBound = 1s;
// After the process runs out of descriptors, accepting pauses instead of spinning on a listener that
// stays readable.
constexpr auto kAcceptPause = 100ms;

// The page goes out when the code arrives, before the key exchange has run, so it claims no connection:
// the program reports the outcome itself.
constexpr std::string_view kReturnPage =
    "<!DOCTYPE html><html><body style='font-family:sans-serif;text-align:center;padding:60px'>"
    "<h2>Return to Quorel</h2><p>You can close this tab. Quorel finishes the sign-in and shows the result.</p>"
    "</body></html>";

// ---- the code in a request target: the URL rules of browsers, as far as a target can reach them ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call it only where is_hex holds. Setting bit 0x20 turns upper case into lower case: 'F' becomes
// 'f', and 'f' - 'a' + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Decodes once and leaves anything that is not a full escape as it stands: "%41" gives "A", "%4"
// and "%zz" stay, and "%2541" gives "%41".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One part of an IPv4 address in decimal, octal (leading 0) or hexadecimal (leading 0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part, as in "1..2", is no number, whereas a bare "0x" is accepted below as zero.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix != 16 && is_digit(c)) digit = c - '0';
    // Catches digits too large for the radix as well: "08" is read as octal, so its 8 makes the
    // part invalid.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; keeps it from wrapping
  }
  return value;
}

// Keeps empty parts and returns at least one part even for an empty text, which is why
// valid_if_number may call back() unchecked. The parts are views into `text`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A domain whose last label is a number must be a valid IPv4 address.
bool valid_if_number(std::string_view domain) {
  std::vector<std::string_view> labels = split(domain, '.');
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const std::string_view last = labels.back();
  // A bare "0x" counts as a number too, since all_of holds for an empty range; ipv4_number reads
  // it as zero.
  const bool hex_number = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                          std::all_of(last.begin() + 2, last.end(), is_hex);
  const bool ends_in_number = (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) || hex_number;
  if (!ends_in_number) return true;
  if (labels.size() > 4) return false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto number = ipv4_number(labels[i]);
    if (!number) return false;
    const std::uint64_t limit = i + 1 < labels.size() ? 256 : (1ull << (8 * (5 - labels.size())));
    if (*number >= limit) return false;
  }
  return true;
}

struct IdnaDeleter {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Tells whether a browser would accept the host of an address. A bracketed host must be an IPv6
// address; any other is percent-decoded, converted to its ASCII form and checked there, so the
// later checks see the mapped characters and not the spelling that came in.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    return platform::is_ipv6_address(std::string(host.substr(1, host.size() - 2)));
  }
  // Decoding comes first so that an escape cannot hide a forbidden character: "a%2Fb" becomes
  // "a/b" and fails the check on '/' below.
  const std::string decoded = percent_decode(host);
  if (!is_valid_utf8(decoded)) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, IdnaDeleter> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
  if (U_FAILURE(status)) return false;
  std::array<char, 1024> ascii{};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // Trouble is reported in two places: `status` holds failures of the call, including a result too
  // long for the buffer, while info.errors collects faults of the name, some of which are
  // tolerated below.
  const std::int32_t length = uidna_nameToASCII_UTF8(idna.get(), decoded.data(), static_cast<std::int32_t>(decoded.size()),
                                                     ascii.data(), static_cast<std::int32_t>(ascii.size()), &info, &status);
  if (U_FAILURE(status) || length <= 0 || length > static_cast<std::int32_t>(ascii.size())) return false;
  // Browsers check neither hyphen placement nor DNS lengths.
  constexpr std::uint32_t kTolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kTolerated) != 0) return false;
  const std::string_view domain(ascii.data(), static_cast<std::size_t>(length));
  // The conversion runs without the option that limits ASCII to letters, digits and hyphens, so
  // characters that would break up an address have to be refused here.
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  for (char c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || kForbidden.find(c) != std::string_view::npos) return false;
  }
  return valid_if_number(domain);
}

// The query of http://localhost followed by the target, or none when that is no valid address or
// has no query.
std::optional<std::string> url_query(std::string_view target) {
  // The target is glued straight onto the host name, so it can change the host unless it starts
  // with a separator. "/cb?code=abc#x" leaves the host "localhost" and yields "code=abc", while
  // "x/?code=abc" makes the host "localhostx".
  std::string input = "http://localhost";
  for (char c : target) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.pop_back();
  std::string_view rest = std::string_view(input).substr(7);
  // Browsers treat a backslash in an http address like a slash, so it ends the authority as well.
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view remainder = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // The last '@' ends the user part, so earlier ones belong to it: in "a@b@host" the host is
  // "host".
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::size_t colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 address; the first one outside starts the port.
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host = host_port.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = host_port.substr(colon + 1);
    // An empty port, as in "localhost:", passes.
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    // The length is tested first, so std::stoul sees at most five digits and cannot overflow. With
    // leading zeros gone, "00080" is judged as 80, and 65536 is refused.
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
  }
  if (!valid_host(host)) return std::nullopt;

  const std::size_t mark = remainder.find_first_of("?#");
  // A '#' that comes first opens the fragment, and a '?' after it is part of that: "/a#b?code=1"
  // has no query.
  if (mark == std::string_view::npos || remainder[mark] == '#') return std::nullopt;
  const std::string_view query = remainder.substr(mark + 1);
  return std::string(query.substr(0, query.find('#')));
}

std::string form_decode(std::string_view text) {
  std::string spaced(text);
  // Plus signs must turn into spaces before the escapes are decoded, or an escaped plus would be
  // lost: "a+b%2Bc" gives "a b+c".
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return utf8_with_replacement(percent_decode(spaced));
}

// ---- HTTP ----

struct Connection {
  explicit Connection(platform::LoopbackConnection accepted) : socket(std::move(accepted)) {}
  platform::LoopbackConnection socket;
  // Set once, when the connection is accepted. Later bytes do not renew it, so a slow sender
  // cannot stretch its time.
  Clock::time_point opened = Clock::now();
  CallbackRequest request;
};

// Day and month names come from fixed tables, so the date does not change with the locale. tm_wday
// counts from Sunday as 0, tm_mon from January as 0 and tm_year from 1900.
std::string http_date() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(utc.tm_wday)], utc.tm_mday,
                     kMonths[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Writes the answer within a bound and closes the connection; a browser that went away is no fault.
void answer(Connection& connection, int status, std::string_view reason, std::string_view content_type,
            std::string_view body) {
  std::string message = fmt::format("HTTP/1.1 {} {}\r\nServer: Quorel\r\nDate: {}\r\nConnection: close\r\n", status,
                                    reason, http_date());
  message += fmt::format("Content-Type: {}\r\n", content_type);
  // An HTTP answer with status 204 has no body and must not carry a Content-Length.
  if (status != 204) message += fmt::format("Content-Length: {}\r\n", body.size());
  message += "\r\n";
  message += body;
  connection.socket.send_then_end(message, Clock::now() + kAnswerBound);
}

}  // namespace

// The number of the newest sign-in. Each wait holds the number it was started with and ends as
// cancelled once this one differs.
std::atomic<std::uint64_t> OAUTH_GENERATION{0};

// Runs after each read on everything received so far. Until the head has ended it looks for the
// empty line, then it parses the head once and sets `length`; from there on it just compares
// sizes. `complete` means that reading can stop, also for a malformed request.
void examine_request(CallbackRequest& request) {
  const std::string& data = request.received;
  if (request.length) {
    request.complete = data.size() >= *request.length;
    return;
  }
  // The terminator may straddle two arrivals: start three bytes back.
  const std::size_t from = request.searched > 3 ? request.searched - 3 : 0;
  request.searched = data.size();
  // The head ends at its first empty line, whatever its line endings: looking for one kind first
  // would let a later one in the body end it, depending on how the bytes happened to arrive.
  const std::size_t crlf_end = data.find("\r\n\r\n", from);
  // npos is the largest value of its type, so min picks the ending that was found, or the earlier
  // of two, and stays npos when there is none.
  const std::size_t head_end = std::min(crlf_end, data.find("\n\n", from));
  const std::size_t separator = head_end == crlf_end ? 4 : 2;
  if (head_end == std::string::npos) {
    if (data.size() > kMaxHead) request.complete = request.malformed = true;
    return;
  }
  const std::string_view head(data.data(), head_end);
  const std::string_view line = head.substr(0, head.find('\n'));
  std::vector<std::string_view> words = split(line.substr(0, line.size() - (line.ends_with('\r') ? 1 : 0)), ' ');
  // Two spaces in a row make an empty extra word and so a malformed line. The method only has to
  // be present: any one is accepted.
  if (words.size() != 3 || words[0].empty() || words[1].empty() || !words[2].starts_with("HTTP/")) {
    request.complete = request.malformed = true;
    return;
  }
  request.target = std::string(words[1]);

  // Read a declared body before answering, so that closing the connection does not reset it.
  std::size_t body = 0;
  // Lines ending in CRLF keep their '\r' after this split, which is why it is trimmed from the
  // value below.
  for (std::string_view field : split(head, '\n')) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(field.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; });
    if (name != "content-length") continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
    // Nine digits are at most 999999999, which fits an unsigned long on every platform, so
    // std::stoul cannot throw.
    if (value.empty() || value.size() > 9 || !std::all_of(value.begin(), value.end(), is_digit)) {
      request.complete = request.malformed = true;
      return;
    }
    body = std::stoul(std::string(value));
  }
  // Such a body is not waited for. The request counts as whole but not as malformed, and since the
  // target is already stored, it is still searched for a code.
  if (body > kMaxBody) {
    request.complete = true;
    return;
  }
  // With a head of 60 bytes, a CRLF ending and a declared body of 5, the request is whole at 60 +
  // 4 + 5 = 69 bytes.
  request.length = head_end + separator + body;
  request.complete = data.size() >= *request.length;
}

struct CallbackServer::Impl {
  platform::LoopbackListener listener;
  // Oldest first, since new connections are added at the back.
  std::list<Connection> connections;
  // The default is the clock's epoch, so accepting is not paused at the start.
  Clock::time_point accept_paused_until{};

  explicit Impl(platform::LoopbackListener bound) : listener(std::move(bound)) {}

  // Accepts what waits; false with the error text on a fault of the listener itself.
  Status accept_all() {
    for (;;) {
      auto accepted = listener.accept();
      if (!accepted) return fail("accept: " + accepted.error());
      if (accepted->out_of_resources) accept_paused_until = Clock::now() + kAcceptPause;
      // No connection means that none is waiting, or that the accept ran out of resources; either
      // way the loop is done.
      if (!accepted->connection) return {};
      if (connections.size() >= kMaxConnections) connections.pop_front();
      connections.emplace_back(std::move(*accepted->connection));
    }
  }

  // Reads until nothing more is waiting, the peer is gone or the request is whole. A closed
  // connection stays in the list until next_request removes it.
  void read_from(Connection& connection) {
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
      const std::optional<std::size_t> got = connection.socket.receive(buffer);
      if (!got) {
        // Closed or broken before a whole request: nothing to answer.
        connection.socket.close();
        return;
      }
      if (*got == 0) return;
      connection.request.received.append(buffer.data(), *got);
      examine_request(connection.request);
      if (connection.request.complete) return;
    }
  }

  // The oldest whole request, waiting for one until `deadline`; none when none came.
  Result<std::optional<std::list<Connection>>> next_request(Clock::time_point deadline) {
    for (;;) {
      const Clock::time_point now = Clock::now();
      // A whole request is spared whatever its age. Only unfinished ones run out of patience.
      connections.remove_if([&](const Connection& c) {
        return !c.socket.open() || (!c.request.complete && now - c.opened > kConnectionPatience);
      });
      for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (it->request.complete) {
          std::list<Connection> taken;
          // Splicing moves the list node itself, so the Connection is neither copied nor moved.
          // The one-element list owns it, and the connection goes away when the caller drops that
          // list.
          taken.splice(taken.begin(), connections, it);
          return std::optional<std::list<Connection>>(std::move(taken));
        }
      }
      // Tested after the search above, so a request that is already whole is handed out even when
      // the deadline has passed.
      if (now >= deadline) return std::optional<std::list<Connection>>();

      // The wait ends at the earliest of the deadline, the end of a connection's patience and the
      // end of an accept pause, so each is acted on without any network activity.
      Clock::time_point wake = deadline;
      for (const Connection& c : connections) wake = std::min(wake, c.opened + kConnectionPatience);
      const bool accepting = now >= accept_paused_until;
      if (!accepting) wake = std::min(wake, accept_paused_until);
      std::vector<const platform::LoopbackConnection*> watched;
      for (const Connection& c : connections) watched.push_back(&c.socket);
      // Rounded up, because rounding 0.4 ms down to 0 would make the loop spin until the moment
      // arrives.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
      auto ready = platform::wait_on_loopback(accepting ? &listener : nullptr, watched,
                                              std::max(wait, std::chrono::milliseconds(0)));
      if (!ready) return fail("poll: " + ready.error());
      if (ready->listener_failed) return fail("the listening socket failed");
      if (ready->listener_ready) {
        if (auto accepted = accept_all(); !accepted) return fail(accepted.error());
      }
      std::size_t index = 0;
      for (Connection& c : connections) {
        if (index >= ready->connections.size()) break;
        if (ready->connections[index++]) read_from(c);
      }
    }
  }
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying an Impl needs its full definition. A server that was moved from
// has no Impl, which oauth_callback_wait checks for.
CallbackServer::CallbackServer(CallbackServer&&) noexcept = default;
CallbackServer& CallbackServer::operator=(CallbackServer&&) noexcept = default;
CallbackServer::~CallbackServer() = default;

// The first parameter named "code" wins, and names are decoded before they are compared.
// "/cb?state=1&code=a%2Fb" gives "a/b", and a "code" without '=' gives an empty text, which still
// counts as found.
std::optional<std::string> callback_code(std::string_view target) {
  const std::optional<std::string> query = url_query(target);
  if (!query) return std::nullopt;
  for (std::string_view piece : split(*query, '&')) {
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    if (form_decode(piece.substr(0, equals)) != "code") continue;
    return equals == std::string_view::npos ? std::string() : form_decode(piece.substr(equals + 1));
  }
  return std::nullopt;
}

// Tries at once and then about every 100 ms until the window closes, so there is at least one
// attempt. The last listen error goes into the message.
Result<CallbackServer> oauth_callback_bind(std::uint16_t port) {
  const Clock::time_point deadline = Clock::now() + kBindWindow;
  for (;;) {
    auto listener = platform::LoopbackListener::listen(port);
    if (listener) return CallbackServer(std::make_unique<CallbackServer::Impl>(std::move(*listener)));
    const std::string failure = listener.error();
    if (Clock::now() >= deadline) {
      return fail(fmt::format("Port {} is already in use ({}). Close the conflicting app and try again.", port, failure));
    }
    std::this_thread::sleep_for(kBindPause);
  }
}

void oauth_callback_wait(CallbackServer server, Sender<Result<std::string>> result, std::uint64_t generation,
                         std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  Result<std::string> outcome = fail("callback channel closed");
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now > deadline) {
      outcome = fail("OAuth flow timed out. Please try again.");
      break;
    }
    // Looked at before each slice, so a cancel or a newer sign-in is noticed within about 250 ms
    // even when no browser connects.
    if (OAUTH_GENERATION.load() != generation) {
      outcome = fail(std::string(CANCELLED_ERROR));
      break;
    }
    if (!server.impl_) {
      outcome = fail("callback server error: the server was already released");
      break;
    }
    auto next = server.impl_->next_request(std::min(deadline, now + kWaitSlice));
    if (!next) {
      outcome = fail("callback server error: " + next.error());
      break;
    }
    // The slice passed without a whole request; go back and check the limit and the generation
    // again.
    if (!*next) continue;
    Connection& connection = (*next)->front();
    if (connection.request.malformed) {
      answer(connection, 400, "Bad Request", "text/plain; charset=UTF-8", "");
      continue;
    }
    auto code = callback_code(connection.request.target);
    // Browsers also ask for things such as an icon. Those requests get an empty answer and must
    // not end the wait.
    if (!code) {
      answer(connection, 204, "No Content", "text/plain; charset=UTF-8", "");
      continue;
    }
    answer(connection, 200, "OK", "text/html", kReturnPage);
    outcome = std::move(*code);
    break;
  }
  // The receiver may have stopped listening by now, so a failed send is ignored.
  static_cast<void>(result.send(std::move(outcome)));
  // Moving into a local destroys the server when this function returns, however long the parameter
  // itself lives. The outcome has been sent by then.
  CallbackServer released = std::move(server);
}

}  // namespace quorel
