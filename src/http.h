#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace quorel {

// The one way the program talks to the network. Every client sends User-Agent "Quorel/1.0" and, unless
// the request names its own, Accept "*/*"; verifies the TLS peer and host name against the system's
// roots; follows at most 10 redirects, and only to https addresses (a first request may be plain http,
// which the tests and local build settings use); never prints diagnostics of its own. Following a
// redirect to another host, port or scheme drops the Authorization header (the transfer library's
// default, which nothing here relaxes).
//
// A client is made for one use and dropped after it; it may send several requests in that use, one at a
// time, from one thread at a time. Nothing here throws: every failure is an error text.

struct HttpHeader {
  std::string name;
  std::string value;
  // A secret (an API key in Authorization): its value never appears in any text this module makes.
  bool sensitive = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  // Sent as is. A request with a body and no Content-Type header sends no Content-Type at all.
  std::string body;
};

// Response header fields in arrival order, values without surrounding blanks; names compare
// case-insensitively (ASCII).
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // The first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The status and header fields of the final response (redirects and interim 1xx answers are passed over).
struct HttpResponseHead {
  long status = 0;
  HttpHeaders headers;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
};

// The error text of a streamed transfer that one of the caller's handlers stopped by answering false.
inline constexpr std::string_view http_cancelled = "transfer cancelled by the receiver";

// Called once, with the final response's head, before the first body chunk (or at the end for an empty
// body). False stops the transfer.
using HttpHeadHandler = std::function<bool(const HttpResponseHead&)>;
// Called with each piece of the body as it arrives. False stops the transfer before anything more is
// read.
using HttpChunkHandler = std::function<bool(std::string_view chunk)>;
// Asked at least every 100 ms while a streamed transfer runs, also while the server sends nothing.
// True stops the transfer.
using HttpStopCheck = std::function<bool()>;

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends the request and reads the whole body. Any status is a response; only a failure to talk HTTP
  // (connection, TLS, time-out, refused redirect, bad request data) is an error.
  Result<HttpResponse> send(const HttpRequest& request);

  // Sends the request and hands the body over piece by piece instead of holding it. Answers the head on
  // success; when a handler answered false or `stop` answered true the error is exactly
  // `http_cancelled`. Any handler may be empty.
  Result<HttpResponseHead> stream(const HttpRequest& request, const HttpHeadHandler& on_head,
                                  const HttpChunkHandler& on_chunk, const HttpStopCheck& stop = {});

 private:
  friend class HttpClientBuilder;
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A client description with the common settings and no time-out at all; users add theirs before
// building.
class HttpClientBuilder {
 public:
  // Longest time to set up a connection, TLS handshake included (at least one second).
  HttpClientBuilder& connect_timeout(std::chrono::seconds limit);
  // Longest wait for the response or for the next piece of its body: a transfer that moves less than
  // one byte per second over this span (at least one second) fails. The whole request may take as long
  // as data keeps coming.
  HttpClientBuilder& read_timeout(std::chrono::seconds limit);
  // Fails only when the transfer library cannot be set up; the text is the library's, without prefix.
  Result<HttpClient> build() const;

 private:
  friend Result<HttpClient> http_client_with_timeout(std::uint64_t seconds);
  std::optional<std::chrono::seconds> connect_;
  std::optional<std::chrono::seconds> read_;
  std::optional<std::chrono::milliseconds> total_;
};

HttpClientBuilder http_client_builder();

// A client whose every request must finish within `seconds`. 0 leaves one millisecond, not the unbounded
// wait that curl would make of it.
Result<HttpClient> http_client_with_timeout(std::uint64_t seconds);

// The standard reason phrase of a status code, or "<unknown status code>" for a code without one.
std::string_view reason_phrase(long code);

// "HTTP 404 Not Found"; "HTTP 599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

}  // namespace quorel
