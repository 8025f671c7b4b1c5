/*
 * Runs the HTTP client against real loopback servers and checks what reaches the wire, what comes
 * back and how failures are worded. A test that needs a server declares a TestServer, registers
 * handlers through routes(), then calls start(); url() is usable only after that, because the port
 * is unknown until binding. Handlers run on server threads and report through captured locals or
 * the atomic hits counter, which the test reads once its client call has returned. Slow or silent
 * peers are imitated with stall() and drip(), and both give up early when the server is being
 * destroyed. The last test needs no server and checks status texts alone.
 */
#include "http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A real HTTP(S) server on 127.0.0.1 with an ephemeral port, running on its own thread for one test.
class TestServer {
 public:
  TestServer() : server_(std::make_unique<httplib::Server>()) {}
  // The caller keeps ownership of both pointers, so the tests declare the certificate before the
  // server and let it outlive the server.
  TestServer(X509* cert, EVP_PKEY* key) : server_(std::make_unique<httplib::SSLServer>(cert, key)), scheme_("https") {}
  // The listener thread and stalled handlers hold pointers into this object, so it must stay at
  // one address.
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The order matters: stalled handlers are woken first, because stopping the server includes
  // waiting for its running handlers. With the join first, a handler in a ten-second stall would
  // hold up teardown for the rest of that time.
  ~TestServer() {
    {
      // Setting the flag under the lock closes the gap between a waiter's check of `ended_` and
      // its going to sleep; a notification sent in that gap would be lost.
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_signal_.notify_all();
    // There is no thread if start() was never called or gave up before the bind succeeded.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  httplib::Server& routes() { return *server_; }

  // Returns void because the ASSERT macros need it. A failure here is recorded but leaves only
  // this function, not the test that called it.
  void start() {
    ASSERT_TRUE(server_->is_valid());
    // Binding happens on the calling thread, so `port_` is final before the listener thread exists
    // and before url() is used.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing until the listener runs, so teardown must not overtake it.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(10ms);
    // The wait above lasts at most 500 rounds of 10 ms, about five seconds, so this check
    // separates a listener that came up from a loop that ran out.
    ASSERT_TRUE(server_->is_running());
  }

  std::string url(const std::string& path) const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path; }

  // Holds a handler for `limit` at most; returns early, with true, once the test is over, so that no
  // stalled handler outlives its test.
  bool stall(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a flag set before the wait began. Its final value
    // is the result, so false means the full limit passed.
    return ended_signal_.wait_for(lock, limit, [this] { return ended_; });
  }

  // Atomic because handlers increment it on server threads while the test reads it. A value of 0
  // proves that no request got as far as a counting handler.
  std::atomic<int> hits{0};

 private:
  // Held through the base class so that plain and TLS servers share all the code above.
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_signal_;
  // Guarded by `mutex_`, and never set back to false: one server serves one test.
  bool ended_ = false;
};

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Both members are null if creation failed, so callers test `cert` before using either.
struct SelfSigned {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
};

// A certificate for 127.0.0.1 that no root vouches for.
SelfSigned make_self_signed() {
  SelfSigned made{std::unique_ptr<EVP_PKEY, PkeyFree>(EVP_EC_gen("P-256")),
                  std::unique_ptr<X509, X509Free>(X509_new())};
  if (!made.key || !made.cert) return {};
  X509* cert = made.cert.get();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago until an hour from now, so the dates give the client no reason to
  // refuse it and the missing trust is what gets tested.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, made.key.get());
  // This pointer belongs to the certificate: entries added through it change the subject in place,
  // and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key, is what makes the certificate
  // self-signed.
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers the fields set above. It returns the
  // signature's size, or 0 on failure.
  if (X509_sign(cert, made.key.get(), EVP_sha256()) == 0) return {};
  return made;
}

// Body bytes that a text-minded client would mangle: NUL, CR LF, bytes above 0x7F, and enough of them
// to cross curl's "Expect: 100-continue" threshold.
std::string awkward_body() {
  std::string body;
  // 7 and 256 share no factor, so each run of 256 steps yields every byte value once: 0, 7, 14 and
  // so on to 252, then 3.
  for (int i = 0; i < 300000; ++i) body.push_back(static_cast<char>(i * 7 % 256));
  // The `s` suffix keeps all six bytes. As a plain C string this would end at the NUL and add only
  // CR LF.
  body += "\r\n\0end"s;
  return body;
}

// Writes `pieces` one-byte chunks, `gap` apart: slow but never silent for long.
void drip(TestServer& server, httplib::Response& res, int pieces, std::chrono::milliseconds gap) {
  // `offset` counts the bytes sent so far, which here equals the pieces sent. Six pieces 300 ms
  // apart run through offsets 0 to 5 with five gaps, so the body takes 1.5 s. The provider runs
  // after this function has returned, hence `pieces` and `gap` are captured by value.
  res.set_chunked_content_provider("text/plain", [&server, pieces, gap](size_t offset, httplib::DataSink& sink) {
    // The first byte goes out without delay. A true result from stall() means the test is over,
    // and returning false abandons the response.
    if (offset > 0 && server.stall(gap)) return false;
    if (!sink.write("x", 1)) return false;
    // Without done() the provider would be called again for more data.
    if (static_cast<int>(offset) + 1 == pieces) sink.done();
    return true;
  });
}

TEST(HttpRequests, SendsIdentityAndAcceptAndReadsTheWholeResponse) {
  TestServer server;
  std::vector<std::pair<std::string, size_t>> accepts;
  std::string agent;
  server.routes().Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    // The count is recorded too, so that a default Accept sent in addition to the caller's own
    // would show up as 2.
    accepts.emplace_back(req.get_header_value("Accept"), req.get_header_value_count("Accept"));
    // The second request carries X-Missing, which lets one route produce both a success and an
    // error status.
    res.status = req.has_header("X-Missing") ? 404 : 200;
    res.set_header("X-Reply", "  padded value  ");
    res.set_content("hello body", "text/plain");
  });
  server.start();

  auto client = http_client_with_timeout(10);
  ASSERT_TRUE(client) << client.error();
  // One client serves several requests of one use.
  auto plain = client->send({"GET", server.url("/hello"), {}, {}});
  auto own_accept =
      client->send({"GET", server.url("/hello"), {{"Accept", "application/json"}, {"X-Missing", "1"}}, {}});
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(own_accept) << own_accept.error();

  EXPECT_EQ(agent, "Quorel/1.0");
  ASSERT_EQ(accepts.size(), 2u);
  EXPECT_EQ(accepts[0], (std::pair<std::string, size_t>{"*/*", 1}));
  EXPECT_EQ(accepts[1], (std::pair<std::string, size_t>{"application/json", 1}));

  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "hello body");
  // Covers two rules at once: header names match in any case, and blanks around a value are
  // trimmed.
  EXPECT_EQ(plain->headers.get("x-REPLY"), "padded value");
  EXPECT_EQ(plain->headers.get("content-length"), "10");
  EXPECT_FALSE(plain->headers.get("X-Absent"));
  // An error status is an answer, not a transport failure.
  EXPECT_EQ(own_accept->status, 404);
  EXPECT_EQ(own_accept->body, "hello body");
}

TEST(HttpRequests, PostBodyAndHeadersArriveByteForByte) {
  TestServer server;
  std::vector<httplib::Request> seen;
  std::mutex seen_lock;
  server.routes().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen_lock);
    // The request is copied because the handler's reference is good only during the call.
    seen.push_back(req);
    res.set_content("{}", "application/json");
  });
  server.start();

  const std::string body = awkward_body();
  auto client = http_client_with_timeout(10);
  ASSERT_TRUE(client) << client.error();
  // The `true` on the Authorization header must not change what is sent; the exact value is
  // expected below.
  auto typed = client->send(
      {"POST",
       server.url("/echo"),
       {{"Authorization", "Bearer sk-secret", true}, {"Content-Type", "application/json"}, {"X-Title", "Quorel"}},
       body});
  auto untyped = client->send({"POST", server.url("/echo"), {}, "a=b"});
  ASSERT_TRUE(typed) << typed.error();
  ASSERT_TRUE(untyped) << untyped.error();

  ASSERT_EQ(seen.size(), 2u);
  const httplib::Request& first = seen[0];
  EXPECT_EQ(first.method, "POST");
  // Compared with == inside EXPECT_TRUE so that a mismatch prints a size and not 300,006 bytes of
  // binary.
  EXPECT_TRUE(first.body == body) << "body of " << first.body.size() << " bytes differs";
  EXPECT_EQ(first.get_header_value("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(first.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(first.get_header_value("X-Title"), "Quorel");
  // curl can add this header to large uploads on its own; the client has to keep it out.
  EXPECT_FALSE(first.has_header("Expect"));
  // Without a type of its own a body goes out untyped, not as a form.
  EXPECT_EQ(seen[1].body, "a=b");
  EXPECT_FALSE(seen[1].has_header("Content-Type"));
}

// Each case breaks one part of an otherwise usable request. The error must name that part, and the
// server must see nothing.
TEST(HttpRequests, MalformedRequestIsRefusedBeforeSendingAndKeepsSecrets) {
  TestServer server;
  server.routes().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++server.hits;
    res.set_content("", "text/plain");
  });
  server.start();

  struct Case {
    const char* what;
    HttpRequest request;
    const char* expected_part;
  };
  // Sent as it stands, the first value would split into two header lines, the second being
  // "X-Injected: 1". Its error has to name the header without quoting the value.
  const std::vector<Case> cases = {
      {"value with a line break",
       {"GET", server.url("/"), {{"Authorization", "Bearer sk-leak\r\nX-Injected: 1", true}}, {}},
       "Authorization"},
      {"name with a blank", {"GET", server.url("/"), {{"Bad Name", "v"}}, {}}, "Bad Name"},
      {"method with a blank", {"G T", server.url("/"), {}, {}}, "method"},
      {"no address", {"GET", "", {}, {}}, "address"},
  };
  auto client = http_client_with_timeout(10);
  ASSERT_TRUE(client) << client.error();
  for (const Case& c : cases) {
    auto result = client->send(c.request);
    ASSERT_FALSE(result) << c.what;
    EXPECT_NE(result.error().find(c.expected_part), std::string::npos) << c.what << ": " << result.error();
    EXPECT_EQ(result.error().find("sk-leak"), std::string::npos) << c.what << ": " << result.error();
  }
  EXPECT_EQ(server.hits, 0);
}

// The client's limit is 1 s and the handler holds its answer for up to 3 s. A client that ignored
// its limit would receive "too late" and fail the test instead of hanging it.
TEST(HttpTimeouts, WholeRequestTimeoutStopsASilentServer) {
  TestServer server;
  server.routes().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    server.stall(3s);
    res.set_content("too late", "text/plain");
  });
  server.start();

  auto client = http_client_with_timeout(1);
  ASSERT_TRUE(client) << client.error();
  auto result = client->send({"GET", server.url("/slow"), {}, {}});
  ASSERT_FALSE(result) << "the server's late answer was accepted";
  // This is libcurl's own text for an expired time limit.
  EXPECT_NE(result.error().find("Timeout was reached"), std::string::npos) << result.error();
}

// The body starts and then goes silent, so the request gets past connecting and the head before
// the read timeout has to act.
TEST(HttpTimeouts, ReadTimeoutStopsAStalledBody) {
  TestServer server;
  server.routes().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // One byte, so that curl's speed average (over up to five seconds) drops below the limit at once.
      if (offset == 0) return sink.write("1", 1);
      if (server.stall(10s)) return false;
      // Reached only if the client waits the full ten seconds; the body then ends properly, and
      // the request's success fails the test.
      sink.done();
      return true;
    });
  });
  server.start();

  // No whole-request limit is set here, which leaves the read timeout to end the transfer.
  auto client = http_client_builder().connect_timeout(15s).read_timeout(1s).build();
  ASSERT_TRUE(client) << client.error();
  std::string received;
  // The empty second argument leaves out the head handler. Returning true from the chunk handler
  // keeps the transfer going.
  auto result = client->stream({"GET", server.url("/stalls"), {}, {}}, {}, [&](std::string_view chunk) {
    received += chunk;
    return true;
  });
  ASSERT_FALSE(result) << "the stalled body was waited out";
  EXPECT_NE(result.error().find("Timeout was reached"), std::string::npos) << result.error();
  // What arrived before the timeout has still been delivered to the handler.
  EXPECT_EQ(received, "1");
}

// The same slow body outlasts both limits: only the whole-request limit may end it.
TEST(HttpTimeouts, SteadySlowBodyOutlivesTheReadTimeoutButNotTheWholeRequestTimeout) {
  TestServer server;
  server.routes().Get("/drip", [&](const httplib::Request&, httplib::Response& res) { drip(server, res, 6, 300ms); });
  server.start();

  // Gaps of 300 ms stay well under the 1 s read timeout, although the body as a whole takes 1.5 s.
  auto reader = http_client_builder().read_timeout(1s).build();
  ASSERT_TRUE(reader) << reader.error();
  auto completed = reader->send({"GET", server.url("/drip"), {}, {}});
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->body, "xxxxxx");

  auto bounded = http_client_with_timeout(1);
  ASSERT_TRUE(bounded) << bounded.error();
  auto cut = bounded->send({"GET", server.url("/drip"), {}, {}});
  ASSERT_FALSE(cut) << "the whole-request limit let a 1.5 s body through";
  EXPECT_NE(cut.error().find("Timeout was reached"), std::string::npos) << cut.error();
}

// Both handlers can end a transfer by returning false. The table covers stopping at the first
// chunk, stopping at the head, and a response with no body to stop.
TEST(HttpStreaming, HandlersSeeTheHeadFirstAndStopTheTransfer) {
  TestServer server;
  server.routes().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Kind", "stream");
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      const std::string block(64 * 1024, 'z');
      if (!sink.write(block.data(), block.size())) return false;
      if (offset > 64u * 1024 * 1024) sink.done();  // bounded, should a client never stop
      return true;
    });
  });
  server.routes().Get("/empty", [&](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.start();

  struct Case {
    const char* path;
    bool stop_at_head;
    long status;
    int chunks;  // chunks the client saw
    bool cancelled;
  };
  // The chunk handler below refuses at once, so an unstopped /endless shows exactly one chunk. A
  // 204 has no body, so that handler never runs and the transfer completes normally.
  const Case cases[] = {
      {"/endless", false, 200, 1, true},
      {"/endless", true, 200, 0, true},
      {"/empty", false, 204, 0, false},
  };
  auto client = http_client_with_timeout(10);
  ASSERT_TRUE(client) << client.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.stop_at_head ? " stopped at the head" : ""));
    std::vector<long> heads;
    std::string kind;
    int chunks = 0;
    auto result = client->stream(
        {"GET", server.url(c.path), {}, {}},
        [&](const HttpResponseHead& head) {
          EXPECT_EQ(chunks, 0) << "a chunk came before the head";
          // Collected in a list, so that a head reported twice fails the comparison below as
          // surely as one never reported.
          heads.push_back(head.status);
          kind = head.headers.get("x-kind").value_or("");
          return !c.stop_at_head;
        },
        [&](std::string_view) {
          ++chunks;
          return false;
        });
    EXPECT_EQ(heads, std::vector<long>{c.status});
    EXPECT_EQ(chunks, c.chunks);
    if (c.cancelled) {
      ASSERT_FALSE(result);
      // A stop asked for by a handler has its own error value, which sets it apart from transport
      // failures.
      EXPECT_EQ(result.error(), http_cancelled);
      EXPECT_EQ(kind, "stream");
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->status, c.status);
    }
  }
}

// The handshake has to fail before any request is sent, so the handler's counter must stay at 0.
TEST(HttpSecurity, SelfSignedCertificateIsRefused) {
  SelfSigned identity = make_self_signed();
  ASSERT_TRUE(identity.cert) << "could not make a test certificate";
  TestServer tls(identity.cert.get(), identity.key.get());
  tls.routes().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++tls.hits;
    res.set_content("should not be seen", "text/plain");
  });
  tls.start();

  auto client = http_client_with_timeout(10);
  ASSERT_TRUE(client) << client.error();
  auto result = client->send({"GET", tls.url("/"), {}, {}});
  ASSERT_FALSE(result) << "an unverifiable peer was trusted";
  EXPECT_NE(result.error().find("SSL peer certificate"), std::string::npos) << result.error();
  EXPECT_EQ(tls.hits, 0);
}

// A redirect may lead only to https: a plain-http target never sees the request, the Authorization
// header included, while an https target is followed (and then held to certificate checks).
TEST(HttpSecurity, RedirectsAreFollowedOnlyToHttps) {
  SelfSigned identity = make_self_signed();
  ASSERT_TRUE(identity.cert) << "could not make a test certificate";
  TestServer plain_target;
  plain_target.routes().Get("/landing", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_target.hits;
    res.set_content("leaked", "text/plain");
  });
  plain_target.start();
  TestServer tls_target(identity.cert.get(), identity.key.get());
  tls_target.routes().Get("/landing", [&](const httplib::Request&, httplib::Response& res) {
    ++tls_target.hits;
    res.set_content("trusted wrongly", "text/plain");
  });
  tls_target.start();
  TestServer origin;
  origin.routes().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    // The target address is built while the request is handled, when the target server has long
    // had its port.
    res.set_redirect(plain_target.url("/landing"));
  });
  origin.routes().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(tls_target.url("/landing"));
  });
  origin.start();

  auto client = http_client_with_timeout(10);
  ASSERT_TRUE(client) << client.error();
  auto to_http = client->send({"GET", origin.url("/to-http"), {{"Authorization", "Bearer sk-secret", true}}, {}});
  ASSERT_FALSE(to_http) << "followed a redirect to plain http";
  // Unlike the timeout and certificate errors, this refusal is about the redirect's target, and it
  // must not quote the header's secret.
  EXPECT_NE(to_http.error().find("redirect refused"), std::string::npos) << to_http.error();
  EXPECT_EQ(to_http.error().find("sk-secret"), std::string::npos);
  EXPECT_EQ(plain_target.hits, 0);

  auto to_https = client->send({"GET", origin.url("/to-https"), {}, {}});
  ASSERT_FALSE(to_https);
  // A certificate error can come only from the TLS target, since the origin speaks plain http; it
  // therefore proves that the redirect was followed.
  EXPECT_NE(to_https.error().find("SSL peer certificate"), std::string::npos) << to_https.error();
  EXPECT_EQ(tls_target.hits, 0);
}

TEST(HttpStatusText, StandardPhrasesAndUnknownCodes) {
  // The last three codes have no standard phrase. They must still give a full text with the number
  // in it, even for 0.
  const std::pair<long, const char*> cases[] = {
      {200, "HTTP 200 OK"},
      {206, "HTTP 206 Partial Content"},
      {301, "HTTP 301 Moved Permanently"},
      {401, "HTTP 401 Unauthorized"},
      {404, "HTTP 404 Not Found"},
      {416, "HTTP 416 Range Not Satisfiable"},
      {429, "HTTP 429 Too Many Requests"},
      {500, "HTTP 500 Internal Server Error"},
      {503, "HTTP 503 Service Unavailable"},
      {511, "HTTP 511 Network Authentication Required"},
      {299, "HTTP 299 <unknown status code>"},
      {599, "HTTP 599 <unknown status code>"},
      {0, "HTTP 0 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << code;
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
}

}  // namespace
}  // namespace quorel
