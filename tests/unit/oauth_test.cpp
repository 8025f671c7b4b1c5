#include "oauth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eula.h"
#include "fake_app.h"
#include "fake_secrets.h"
#include "lib.h"
#include "loopback_server.h"
#include "oauth_server.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeApp;
using testing::RecordedCall;

// Sent before the key exchange has run, so it claims no connection.
constexpr std::string_view kPage =
    "<!DOCTYPE html><html><body style='font-family:sans-serif;text-align:center;padding:60px'>"
    "<h2>Return to Quorel</h2><p>You can close this tab. Quorel finishes the sign-in and shows the result.</p>"
    "</body></html>";

// Built at first use and kept until the process ends, so the sign-in tests share it and none of
// them tears it down.
shell::Runtime& runtime() {
  static shell::Runtime pools(4);
  return pools;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback port nobody listens on right now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose, and getsockname then writes the choice back into address. The
  // socket is closed before the return, so the port is only likely to be free afterwards; another
  // process may take it.
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Another program's socket on the port: bound and listening, without SO_REUSEADDR.
struct PortHolder {
  // Failures are not reported here but leave bound false, which tests assert before relying on the
  // port being held.
  explicit PortHolder(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    const sockaddr_in address = loopback(port);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  }
  ~PortHolder() { release(); }
  // May be called early and again by the destructor: the -1 keeps a descriptor number that has
  // since been reused from being closed.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
  bool bound = false;
};

// The probe makes a real connection and closes it without sending anything, so a waiting server
// has to cope with that. It succeeds as soon as the socket listens, even if nobody has accepted
// yet.
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// An open connection that never completes its request.
struct IdleClient {
  explicit IdleClient(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    const sockaddr_in address = loopback(port);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // The 15 bytes are the whole text, which has no line end. The code in it looks complete but
    // must not be taken, as the request line is unfinished.
    if (connected) (void)!::write(fd, "GET /?code=slow", 15);
  }
  ~IdleClient() { ::close(fd); }
  int fd;
  bool connected = false;
};

TEST(CallbackCode, FollowsTheBrowsersUrlAndFormRules) {
  // No value means the address is invalid or has no code in its query; an empty string means code
  // is there with nothing in it. Several results fit a target that simply continues the host of an
  // address: ":7x/" then gives a bad port and ".1/" a fifth number. Ports are judged by value:
  // 70000 passes 65535 despite its leading zeros, while the zeros before 80 do no harm.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/?code=abc", "abc"},
      {"/callback?state=s&code=abc&x=1", "abc"},
      {"?code=abc", "abc"},
      {"/?code=first&code=second", "first"},
      {"/?a=1&&code=x", "x"},
      {"/?code=", ""},
      {"/?code", ""},
      {"/?CODE=x&Code=y", std::nullopt},
      {"/?code=a+b%2Fc%23d", "a b/c#d"},
      {"/?c%6Fde=x", "x"},
      {"/?code=%zz%4", "%zz%4"},
      {"/?code=%FF%41", "\uFFFDA"},
      {"/?code=%E2%82", "\uFFFD"},
      {"/?code=x#frag", "x"},
      {"/#?code=x", std::nullopt},
      {"/favicon.ico", std::nullopt},
      {"/?error=access_denied&error_description=denied", std::nullopt},
      {"@127.0.0.1:7396/?code=x", "x"},
      {"http://127.0.0.1:7396/?code=x", "x"},
      // Targets that make the address invalid: a bad port, a forbidden or missing host, a number
      // that is no IPv4 address.
      {":99999/?code=x", std::nullopt},
      {":000000000070000/?code=x", std::nullopt},
      {":0000000000080/?code=x", "x"},
      {":7x/?code=x", std::nullopt},
      {"[/?code=x", std::nullopt},
      {"@/?code=x", std::nullopt},
      {".1/?code=x", std::nullopt},
  };
  for (const auto& [target, expected] : cases) {
    EXPECT_EQ(callback_code(target), expected) << target;
  }
}

TEST(Pkce, ChallengeIsTheS256OfTheVerifier) {
  // This fixed pair pins the hash and its encoding. The last check below compares the function
  // with itself and would not notice a wrong hash.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto first = new_pkce();
  auto second = new_pkce();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->verifier, second->verifier);
  for (const std::string& text : {first->verifier, first->challenge}) {
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters of base64url without
    // padding.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }
  EXPECT_EQ(first->challenge, pkce_challenge(first->verifier));
}

// The callback's own ? and = must be escaped, or its query would run into the outer one. A space
// becomes %20, not +, and ~ stays as it is.
TEST(AuthorizationUrl, EncodesTheCallbackFully) {
  EXPECT_EQ(authorization_url("https://openrouter.ai/auth", "https://quorel.app/cb?a=1 b~", "ch-_1"),
            "https://openrouter.ai/auth?callback_url=https%3A%2F%2Fquorel.app%2Fcb%3Fa%3D1%20b~"
            "&code_challenge=ch-_1&code_challenge_method=S256");
}

TEST(TokenResponse, ReadsOnlyTheKey) {
  struct Case {
    std::string body;
    // Three outcomes need two layers. In the table std::nullopt empties the outer one, while
    // std::optional<std::string>() fills the outer and leaves the inner empty, for a key that is
    // null or absent. An empty string is still a key at this stage; the sign-in refuses it later.
    std::optional<std::optional<std::string>> key;  // outer none: unreadable
  };
  const std::vector<Case> cases = {
      {R"({"key":"sk-1","user_id":"u","limits":{"key":1}})", "sk-1"},
      {" {\"key\":\"sk-1\"}\r\n", "sk-1"},
      {R"({"key":null})", std::optional<std::string>()},
      {R"({"other":1})", std::optional<std::string>()},
      {R"({"key":""})", ""},
      {R"({"key":"a","key":"b"})", std::nullopt},
      {R"({"key":1})", std::nullopt},
      {R"(["key"])", std::nullopt},
      {R"({"key":"a"} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"key\":\"a\"}", std::nullopt},
      {"<html>busy</html>", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_token_response(c.body);
    if (!c.key) {
      EXPECT_FALSE(parsed) << c.body;
    } else {
      ASSERT_TRUE(parsed) << c.body << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.key) << c.body;
    }
  }
  // The decoder's message quotes the text it stopped in; a broken answer may stop inside the key.
  auto broken = parse_token_response("{\"key\":\"sk-or-secret\xFF\"}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().find("secret"), std::string::npos) << broken.error();
}

TEST(CallbackBind, GivesUpAfterTheWholeSecondWhileThePortIsHeld) {
  const std::uint16_t port = free_port();
  PortHolder holder(port);
  ASSERT_TRUE(holder.bound);
  const auto start = Clock::now();
  auto bound = oauth_callback_bind(port);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "Port " + std::to_string(port) + " is already in use (Address already in use (os error 98))." +
                               " Close the conflicting app and try again.");
  // The retries last about a second; 950 ms leaves a little room for timer differences, and 3 s
  // catches retries that do not stop.
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 3s);
}

TEST(CallbackBind, GetsThePortFreedDuringItsRetries) {
  const std::uint16_t port = free_port();
  auto holder = std::make_unique<PortHolder>(port);
  ASSERT_TRUE(holder->bound);
  std::thread release([&] {
    std::this_thread::sleep_for(400ms);
    holder->release();
  });
  auto bound = oauth_callback_bind(port);
  // Joined before the assertion, because a fatal failure returns at once and destroying a joinable
  // std::thread ends the process.
  release.join();
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_TRUE(listening(port));
}

// Runs the wait on its own thread and hands back its one result.
struct Waiting {
  // The server and the sender move into the thread, hence the mutable lambda; only the receiver
  // stays here. The generation should be the current one, or the wait counts as superseded from
  // the start.
  Waiting(CallbackServer server, std::uint64_t generation, std::chrono::milliseconds limit = kCallbackWaitLimit) {
    auto [sender, receiver] = make_channel<Result<std::string>>();
    received = std::make_unique<Receiver<Result<std::string>>>(std::move(receiver));
    thread = std::thread([server = std::move(server), sender = std::move(sender), generation, limit]() mutable {
      oauth_callback_wait(std::move(server), std::move(sender), generation, limit);
    });
  }
  // Raising the generation ends a wait that is still running, so a test that fails early does not
  // hang in join until the time limit.
  ~Waiting() {
    OAUTH_GENERATION.fetch_add(1);
    if (thread.joinable()) thread.join();
  }
  // Call it once: after a result it joins the thread, and a second join would throw. When it
  // returns a result, the thread and the server it owned are gone, so callers can check the port
  // at once. If nothing arrives in time it leaves the join to the destructor.
  Result<std::string> result(std::chrono::milliseconds bound = 5s) {
    auto got = received->recv_until(Clock::now() + bound);
    if (!got) return fail(describe(got.error()));
    thread.join();
    return *got;
  }
  std::unique_ptr<Receiver<Result<std::string>>> received;
  std::thread thread;
};

TEST(CallbackWait, AnswersEveryRequestUntilOneCarriesACodeThenLetsGo) {
  const std::uint16_t port = free_port();
  auto server = oauth_callback_bind(port);
  ASSERT_TRUE(server) << server.error();
  Waiting waiting(std::move(*server), OAUTH_GENERATION.load());
  IdleClient idle(port);  // a connection that never finishes must not hold up the browser's
  ASSERT_TRUE(idle.connected);

  httplib::Client browser("127.0.0.1", port);
  browser.set_read_timeout(5, 0);
  // Sends the addresses as written; otherwise the client could encode %2B and + itself and the
  // decoding would not be tested.
  browser.set_url_encode(false);
  auto icon = browser.Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 204);
  EXPECT_EQ(icon->body, "");
  // An answer without a code, even a refusal, gets an empty 204 and does not end the wait.
  auto refused = browser.Get("/?error=access_denied");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 204);

  // The code is taken from the query of a POST too, and the body plays no part. Decoding turns %2B
  // into + and the bare + into a space.
  auto page = browser.Post("/done?state=1&code=a%2Bb+c", "ignored=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(page->body, kPage);

  auto code = waiting.result();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "a+b c");
  EXPECT_FALSE(listening(port));
}

// The head is read as it arrives, its blank line split between two arrivals and its body after it.
TEST(CallbackWait, ReadsARequestThatArrivesInPieces) {
  const std::uint16_t port = free_port();
  auto server = oauth_callback_bind(port);
  ASSERT_TRUE(server) << server.error();
  Waiting waiting(std::move(*server), OAUTH_GENERATION.load());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string head = "POST /callback?code=piece%20by%20piece HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n";
  // The first 7 bytes, "POST /c", break off inside the path. The head still lacks its blank line,
  // which comes as "\r" and then "\n"; "ab" and "cd" make up the 4 body bytes. The pauses keep the
  // pieces from being joined on the way.
  for (const std::string& piece : {head.substr(0, 7), head.substr(7), std::string("\r"), std::string("\nab"), std::string("cd")}) {
    ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    std::this_thread::sleep_for(30ms);
  }
  std::string answer(512, '\0');
  const ssize_t got = ::read(fd, answer.data(), answer.size());
  ::close(fd);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  auto code = waiting.result();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "piece by piece");
}

TEST(CallbackWait, EndsWhenSupersededOrOutOfTime) {
  {
    const std::uint16_t port = free_port();
    auto server = oauth_callback_bind(port);
    ASSERT_TRUE(server) << server.error();
    Waiting waiting(std::move(*server), OAUTH_GENERATION.load());
    // Gives the wait time to settle, so that the change below interrupts a running wait and not
    // one just starting.
    std::this_thread::sleep_for(300ms);
    const auto cancelled_at = Clock::now();
    OAUTH_GENERATION.fetch_add(1);
    auto result = waiting.result();
    EXPECT_LT(Clock::now() - cancelled_at, 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "OAuth flow cancelled");
    EXPECT_FALSE(listening(port));
  }
  {
    const std::uint16_t port = free_port();
    auto server = oauth_callback_bind(port);
    ASSERT_TRUE(server) << server.error();
    // The generation stays as it is here, so only the 300 ms limit can end this wait.
    Waiting waiting(std::move(*server), OAUTH_GENERATION.load(), 300ms);
    auto result = waiting.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "OAuth flow timed out. Please try again.");
    EXPECT_FALSE(listening(port));
  }
}

// OpenRouter's sign-in page and key exchange on 127.0.0.1. The page issues a code bound to the
// challenge and sends the browser to the callback address; the exchange hands out a key only for
// the verifier of that challenge, unless a test scripts another answer.
class OpenRouterStandIn {
 public:
  struct Exchange {
    httplib::Headers headers;
    std::string body;
  };

  // The handlers run on the server's threads and share the members below, so each one takes lock_.
  // server_ is declared last: it starts after that state exists and stops before the state is
  // destroyed.
  OpenRouterStandIn()
      : server_([this](httplib::Server& routes) {
          routes.Get("/auth", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(lock_);
            // The slash and the space make sure the code survives encoding in the redirect,
            // decoding at the callback and the JSON of the exchange.
            const std::string code = "code/" + std::to_string(++issued_) + " x";
            challenges_[code] = req.get_param_value("code_challenge");
            methods_.push_back(req.get_param_value("code_challenge_method"));
            res.set_redirect(req.get_param_value("callback_url") + "?state=s&code=" + httplib::detail::encode_query_param(code));
          });
          routes.Post("/api/v1/auth/keys", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(lock_);
            // Recorded before anything is decided, so refused and scripted exchanges show up in
            // exchanges() as well.
            exchanges_.push_back({req.headers, req.body});
            if (scripted_) {
              res.status = scripted_->first;
              res.set_content(scripted_->second, "application/json");
              return;
            }
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            const auto challenge = challenges_.find(body.value("code", ""));
            if (challenge == challenges_.end() || pkce_challenge(body.value("code_verifier", "")) != challenge->second) {
              res.status = 403;
              res.set_content(R"({"error":"invalid code_verifier"})", "application/json");
              return;
            }
            // The number is the count of codes issued so far, which lets a test tell which sign-in
            // a stored key came from.
            res.set_content(R"({"key":"sk-or-)" + std::to_string(issued_) + R"(","user_id":"user-1"})", "application/json");
          });
        }) {}

  // Stays in force for every later exchange until another script replaces it.
  void script(int status, std::string body) {
    std::lock_guard guard(lock_);
    scripted_ = {status, std::move(body)};
  }
  std::vector<Exchange> exchanges() {
    std::lock_guard guard(lock_);
    return exchanges_;
  }
  std::vector<std::string> methods() {
    std::lock_guard guard(lock_);
    return methods_;
  }
  std::string base() const { return server_.base(); }

 private:
  std::mutex lock_;
  int issued_ = 0;
  std::map<std::string, std::string> challenges_;
  std::vector<std::string> methods_;
  std::vector<Exchange> exchanges_;
  std::optional<std::pair<int, std::string>> scripted_;
  testing::LoopbackServer server_;
};

// Requests an http address on 127.0.0.1 and follows one redirect, as a browser does.
Status follow(const std::string& address) {
  auto split = [](const std::string& url) {
    const std::size_t path = url.find('/', 7);
    return std::pair{url.substr(0, path), url.substr(path)};
  };
  auto [origin, path] = split(address);
  httplib::Client page(origin);
  auto redirect = page.Get(path);
  if (!redirect || redirect->status != 302) return fail("the sign-in page did not redirect");
  auto [callback_origin, callback_path] = split(redirect->get_header_value("Location"));
  httplib::Client callback(callback_origin);
  callback.set_read_timeout(5, 0);
  auto answered = callback.Get(callback_path);
  if (!answered || answered->status != 200) return fail("the callback did not answer with the page");
  return {};
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::install_fake_secret_store();
    // A sign-in is refused without a recorded acceptance, so each test starts with one; the gate
    // test takes it away again.
    store_->items[{"Quorel", "eula_acceptance"}] = serialize_acceptance_record({eula_hash(), 1, "2.4.0"});
    settings_.auth_url = openrouter_.base() + "/auth";
    settings_.keys_url = openrouter_.base() + "/api/v1/auth/keys";
    settings_.callback_port = free_port();
    settings_.callback_url = "http://127.0.0.1:" + std::to_string(settings_.callback_port) + "/callback";
    // Plays the whole visit before returning, callback included, so the callback server must
    // already be answering when the browser is opened.
    settings_.open_browser = [this](const std::string& address) {
      opened_.push_back(address);
      return follow(address);
    };
  }
  // Ends a callback server that a test has left waiting.
  void TearDown() override { OAUTH_GENERATION.fetch_add(1); }

  std::optional<std::string> stored_key() {
    auto found = store_->items.find({"Quorel", "openrouter_api_key"});
    return found == store_->items.end() ? std::nullopt : std::optional(found->second);
  }

  // A sign-in whose browser opens and then waits for the user, on its own thread.
  std::future<Status> start_idle() {
    OAuthSettings idle = settings_;
    auto opened = std::make_shared<std::promise<void>>();
    // std::function needs a copyable target and a promise can only be moved, so it is held by a
    // shared_ptr. This opener works once, as a second set_value would throw.
    idle.open_browser = [opened](const std::string&) {
      opened->set_value();
      return Status{};
    };
    // The settings are copied into the task, which goes on after this function has returned.
    auto running = std::async(std::launch::async, [idle] { return oauth_sign_in(runtime(), idle); });
    // By the time the browser opens the port is bound, so callers can rely on it being held.
    opened->get_future().wait_for(5s);
    return running;
  }

  OpenRouterStandIn openrouter_;
  std::shared_ptr<testing::FakeSecretStore> store_;
  OAuthSettings settings_;
  std::vector<std::string> opened_;
};

TEST_F(SignIn, StoresTheKeyAndASecondSignInFollowsAtOnce) {
  auto first = oauth_sign_in(runtime(), settings_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(stored_key(), "sk-or-1");

  // Uses the same port straight after the first, so what is left of the closed connections must
  // not block the bind.
  auto second = oauth_sign_in(runtime(), settings_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(stored_key(), "sk-or-2");

  ASSERT_EQ(opened_.size(), 2u);
  const std::string& address = opened_[0];
  const std::string encoded = "callback_url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(settings_.callback_port) + "%2Fcallback&";
  EXPECT_NE(address.find(encoded), std::string::npos) << address;
  EXPECT_TRUE(address.ends_with("&code_challenge_method=S256")) << address;
  EXPECT_EQ(openrouter_.methods(), (std::vector<std::string>{"S256", "S256"}));

  const auto exchanges = openrouter_.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  const std::string& body = exchanges[0].body;
  EXPECT_TRUE(body.starts_with(R"({"code":"code/1 x","code_challenge_method":"S256","code_verifier":")")) << body;
  // The 43 characters are the verifier; apart from it the body has exactly these three fields and
  // no extra spaces.
  EXPECT_EQ(body.size(), std::string(R"({"code":"code/1 x","code_challenge_method":"S256","code_verifier":""})").size() + 43);
  EXPECT_EQ(exchanges[0].headers.find("Accept")->second, "application/json");
  // Headers may repeat in this map, so a default Accept added next to the explicit one would be
  // counted here.
  EXPECT_EQ(exchanges[0].headers.count("Accept"), 1u);
  EXPECT_EQ(exchanges[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(exchanges[0].headers.find("User-Agent")->second, "Quorel/1.0");
  EXPECT_NE(exchanges[0].body, exchanges[1].body);
}

// The check comes before any effect: no generation change that would cancel a waiting sign-in, no
// browser and no bound port.
TEST_F(SignIn, TheGateLeavesEverythingUntouched) {
  store_->items.erase({"Quorel", "eula_acceptance"});
  const std::uint64_t before = OAUTH_GENERATION.load();
  auto result = oauth_sign_in(runtime(), settings_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "EULA not accepted");
  EXPECT_EQ(OAUTH_GENERATION.load(), before);
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(listening(settings_.callback_port));
}

TEST_F(SignIn, ExchangeOutcomesKeepTheEarlierKeyOnEveryFailure) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;  // none: the key "sk-new" is stored
  };
  // An error body is quoted in the message, cut to 500 characters plus an ellipsis, with bytes
  // that are not UTF-8 replaced. A null, absent or empty key gives one and the same error.
  const std::vector<Case> cases = {
      {401, R"({"error":{"code":401,"message":"bad code"}})",
       R"(Token exchange failed (401 Unauthorized): {"error":{"code":401,"message":"bad code"}})"},
      {500, std::string(600, 'e'), "Token exchange failed (500 Internal Server Error): " + std::string(500, 'e') + "\u2026"},
      {400, "bad \xFF byte", "Token exchange failed (400 Bad Request): bad \uFFFD byte"},
      {200, R"({"user_id":"u","key":"sk-new","extra":[1,2]})", std::nullopt},
      {200, R"({"key":null})", "No key returned from OpenRouter token exchange"},
      {200, R"({"user_id":"u"})", "No key returned from OpenRouter token exchange"},
      {200, R"({"key":""})", "No key returned from OpenRouter token exchange"},
  };
  for (const Case& c : cases) {
    // Set again for each case, since the successful one replaces it.
    store_->items[{"Quorel", "openrouter_api_key"}] = "sk-earlier";
    openrouter_.script(c.status, c.body);
    auto result = oauth_sign_in(runtime(), settings_);
    if (c.error) {
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(stored_key(), "sk-earlier") << c.body;
    } else {
      EXPECT_TRUE(result) << result.error();
      EXPECT_EQ(stored_key(), "sk-new");
    }
  }

  store_->items[{"Quorel", "openrouter_api_key"}] = "sk-earlier";
  openrouter_.script(200, "<html>not json</html>");
  auto unreadable = oauth_sign_in(runtime(), settings_);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("parse token response: ")) << unreadable.error();
  EXPECT_EQ(stored_key(), "sk-earlier");

  // Now the exchange succeeds and only the saving fails, which must fail the sign-in too.
  store_->write_failure = platform::SecretError{platform::SecretFault::failure, "keyring locked"};
  openrouter_.script(200, R"({"key":"sk-new"})");
  auto refused = oauth_sign_in(runtime(), settings_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("store key: ")) << refused.error();
}

TEST_F(SignIn, CancelEndsTheWaitAndFreesThePort) {
  auto waiting = start_idle();
  ASSERT_TRUE(listening(settings_.callback_port));
  FakeApp app;
  RecordedCall cancel(app, "cancel_openrouter_oauth");
  const auto cancelled_at = Clock::now();
  ASSERT_TRUE(invoke_dispatch(cancel.call));
  // Read without waiting, so the command has to answer within the dispatch. The first star is for
  // the answer being there, the second for its success.
  ASSERT_TRUE(*cancel.answer && **cancel.answer);

  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - cancelled_at, 1s);
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "OAuth flow cancelled");
  // The sign-in may return a moment before the server closes its socket, so this polls for up to
  // 50 times 10 ms.
  for (int i = 0; i < 50 && listening(settings_.callback_port); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(listening(settings_.callback_port));
}

TEST_F(SignIn, ANewSignInSupersedesAWaitingOne) {
  auto older = start_idle();
  // Both use one port. The newer sign-in raises the generation before it binds, so the older lets
  // go and the bind gets the port during its retries. The key ends in 1 because the older one
  // never visited the page.
  auto newer = oauth_sign_in(runtime(), settings_);
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(stored_key(), "sk-or-1");
  ASSERT_EQ(older.wait_for(5s), std::future_status::ready);
  auto result = older.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "OAuth flow cancelled");
}

TEST_F(SignIn, AFailedLaunchLeavesTheServerWaiting) {
  // The launch error is returned at once, but the generation is not raised, so the callback server
  // goes on waiting.
  settings_.open_browser = [](const std::string&) -> Status { return fail("no browser configured"); };
  auto result = oauth_sign_in(runtime(), settings_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "open browser: no browser configured");
  // The browser may still arrive: it gets the page, and the code goes nowhere.
  httplib::Client late("127.0.0.1", settings_.callback_port);
  late.set_read_timeout(5, 0);
  auto page = late.Get("/?code=late");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  for (int i = 0; i < 50 && listening(settings_.callback_port); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(listening(settings_.callback_port));
  EXPECT_EQ(stored_key(), std::nullopt);
}

TEST_F(SignIn, ABusyPortFailsBeforeTheBrowserOpens) {
  PortHolder holder(settings_.callback_port);
  ASSERT_TRUE(holder.bound);
  const std::uint64_t before = OAUTH_GENERATION.load();
  auto result = oauth_sign_in(runtime(), settings_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Port " + std::to_string(settings_.callback_port) + " is already in use ("))
      << result.error();
  // The generation is raised before the bind is tried, so even a sign-in that fails on a busy port
  // cancels an earlier one.
  EXPECT_EQ(OAUTH_GENERATION.load(), before + 1);
  EXPECT_TRUE(opened_.empty());
}

TEST(ApiKeyCommands, ReportAndClearTheStoredKey) {
  auto store = testing::install_fake_secret_store();
  FakeApp app;
  auto run = [&](const char* command) { return testing::invoke_and_wait(app, command, shell::Json::object(), std::chrono::seconds(10)); };
  EXPECT_EQ(std::get<shell::Json>(*run("enhancer_has_api_key")), false);
  store->items[{"Quorel", "openrouter_api_key"}] = "sk-1";
  EXPECT_EQ(std::get<shell::Json>(*run("enhancer_has_api_key")), true);
  store->read_failure = platform::SecretError{platform::SecretFault::failure, "no keyring"};
  // A store that cannot be read counts as having no key; the command does not fail.
  EXPECT_EQ(std::get<shell::Json>(*run("enhancer_has_api_key")), false);

  EXPECT_TRUE(run("enhancer_clear_api_key"));
  EXPECT_EQ(store->items.count({"Quorel", "openrouter_api_key"}), 0u);
  EXPECT_TRUE(run("enhancer_clear_api_key"));  // nothing left to delete is no failure
  store->remove_failure = platform::SecretError{platform::SecretFault::failure, "keyring locked"};
  auto refused = run("enhancer_clear_api_key");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("keyring locked"), std::string::npos);

  // Cancelling with no sign-in running is no error; each call just raises the generation by one.
  const std::uint64_t before = OAUTH_GENERATION.load();
  EXPECT_TRUE(run("cancel_openrouter_oauth"));
  EXPECT_TRUE(run("cancel_openrouter_oauth"));
  EXPECT_EQ(OAUTH_GENERATION.load(), before + 2);
}

}  // namespace
}  // namespace quorel
