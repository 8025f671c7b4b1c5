#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <exception>

#include "platform/shared_library.h"
#include "text.h"

namespace quorel {

namespace {

constexpr const char* user_agent = "Quorel/1.0";
constexpr long max_redirects = 10;
// By its soname, from the system's library path, as the linker would have found it.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// libcurl is loaded by the first client rather than with the program: it and the libraries it needs
// in turn (TLS, LDAP, SSH, RTMP) cost the start about 25 ms of symbol binding, before any request.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
};

Status load_curl(CurlApi& api) {
  auto library = platform::SharedLibrary::open(kCurlLibrary);
  if (!library) return fail("libcurl cannot be loaded: " + library.error());
  for (Status bound : {library->bind("curl_global_init", api.global_init), library->bind("curl_easy_init", api.easy_init),
                       library->bind("curl_easy_cleanup", api.easy_cleanup), library->bind("curl_easy_reset", api.easy_reset),
                       library->bind("curl_easy_setopt", api.easy_setopt),
                       library->bind("curl_easy_getinfo", api.easy_getinfo),
                       library->bind("curl_easy_strerror", api.easy_strerror),
                       library->bind("curl_slist_append", api.slist_append),
                       library->bind("curl_slist_free_all", api.slist_free_all),
                       library->bind("curl_multi_init", api.multi_init), library->bind("curl_multi_cleanup", api.multi_cleanup),
                       library->bind("curl_multi_add_handle", api.multi_add_handle),
                       library->bind("curl_multi_remove_handle", api.multi_remove_handle),
                       library->bind("curl_multi_perform", api.multi_perform), library->bind("curl_multi_poll", api.multi_poll),
                       library->bind("curl_multi_info_read", api.multi_info_read),
                       library->bind("curl_multi_strerror", api.multi_strerror)}) {
    if (!bound) return fail("libcurl cannot be used: " + bound.error());
  }
  // libcurl's global set-up (OpenSSL included) must run once before any handle exists and is not safe
  // to race; it is never undone, since clients may be built until the process ends.
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) return fail(api.easy_strerror(rc));
  library->keep();
  return {};
}

Status global_init() {
  auto loaded = platform::load_once(load_curl);
  if (!loaded) return fail(loaded.error());
  return {};
}

// Every call but global_init runs on a client, which exists only once global_init succeeded.
const CurlApi& curl() { return **platform::load_once(load_curl); }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// How long one wait for the network lasts before a stop check is asked again.
constexpr int kStopCheckMs = 100;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct Timeouts {
  std::optional<std::chrono::seconds> connect;
  std::optional<std::chrono::seconds> read;
  std::optional<std::chrono::milliseconds> total;
};

long clamp_to_long(std::int64_t value, long floor) {
  return static_cast<long>(std::clamp<std::int64_t>(value, floor, LONG_MAX));
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// RFC 9110 "token": what a method or a header name may be made of.
bool is_token(std::string_view text) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

// A value with a line break would smuggle extra header lines into the request.
bool is_field_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Options every request of every client carries. Reapplied after each reset so that one request's
// method, body or handlers never leak into the next.
CURLcode apply_common(CURL* easy, const Timeouts& timeouts) {
  CURLcode rc = CURLE_OK;
  auto step = [&rc](CURLcode next) {
    if (rc == CURLE_OK) rc = next;
  };
  // Signals for DNS time-outs would hit arbitrary threads of this multi-threaded program.
  step(curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  // Verbose output would print request headers, API keys among them.
  step(curl().easy_setopt(easy, CURLOPT_VERBOSE, 0L));
  step(curl().easy_setopt(easy, CURLOPT_USERAGENT, user_agent));
  step(curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  step(curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  step(curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
  step(curl().easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects));
  step(curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  step(curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  // A proxy's CONNECT answer would otherwise look like the first response head.
  step(curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  if (timeouts.connect) {
    step(curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, clamp_to_long(timeouts.connect->count(), 1)));
  }
  if (timeouts.read) {
    // curl has no per-read time-out; "under one byte per second for N seconds" is the same bound on a
    // stalled connection and leaves a slow but live transfer alone.
    step(curl().easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L));
    step(curl().easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, clamp_to_long(timeouts.read->count(), 1)));
  }
  if (timeouts.total) {
    // Zero would mean "no limit" to curl; one millisecond keeps the meaning "no time at all".
    step(curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, clamp_to_long(timeouts.total->count(), 1)));
  }
  return rc;
}

// Nothing here quotes a header value on purpose; this keeps a secret out even of texts that come from
// curl or from a caller's handler.
std::string redact(std::string text, const HttpRequest& request) {
  constexpr std::string_view mask = "[redacted]";
  for (const HttpHeader& header : request.headers) {
    if (!header.sensitive || header.value.empty()) continue;
    for (auto at = text.find(header.value); at != std::string::npos; at = text.find(header.value, at + mask.size())) {
      text.replace(at, header.value.size(), mask);
    }
  }
  return text;
}

std::string transfer_error(CURLcode code, const char* detail_buffer) {
  std::string text = curl().easy_strerror(code);
  std::string_view detail(detail_buffer);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
  if (!detail.empty() && detail != text) {
    text += ": ";
    text += detail;
  }
  return text;
}

// The state of one request while curl runs it; its callbacks reach it through their user pointer.
struct Transfer {
  CURL* easy = nullptr;
  const HttpHeadHandler* on_head = nullptr;
  const HttpChunkHandler* on_chunk = nullptr;
  // The header block being received.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool has_location = false;
  HttpResponseHead head;
  bool head_delivered = false;
  bool cancelled = false;
  std::optional<std::string> handler_failure;

  // Runs a caller's handler; false stops the transfer.
  template <class F>
  bool guarded(F&& call) {
    try {
      if (!call()) {
        cancelled = true;
        return false;
      }
      return true;
    } catch (const std::exception& e) {
      handler_failure = std::string("response handler failed: ") + e.what();
    } catch (...) {
      handler_failure = "response handler failed";
    }
    return false;
  }

  bool deliver_head() {
    head_delivered = true;
    // Without a status line of its own (a head cut short), curl's reading of the status is the best left.
    if (status == 0) curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    for (auto& [name, value] : fields) head.headers.add(std::move(name), std::move(value));
    fields.clear();
    return guarded([this] { return !*on_head || (*on_head)(head); });
  }
};

long parse_status(std::string_view status_line) {
  auto blank = status_line.find(' ');
  if (blank == std::string_view::npos) return 0;
  long code = 0;
  for (char c : trim_blanks(status_line.substr(blank + 1)).substr(0, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Trailer fields after a chunked body are of no use to any caller.
  if (transfer->head_delivered) return length;
  try {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      transfer->status = parse_status(line);
      transfer->fields.clear();
      transfer->has_location = false;
    } else if (line.empty()) {
      const long status = transfer->status;
      // Interim answers and redirects that curl is about to follow are not the response.
      const bool interim = status < 200 || (status >= 300 && status < 400 && transfer->has_location);
      if (!interim && !transfer->deliver_head()) return 0;
    } else if (is_ascii_space(line.front())) {
      // Obsolete line folding continues the previous field.
      if (!transfer->fields.empty()) {
        transfer->fields.back().second += ' ';
        transfer->fields.back().second += trim_blanks(line);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = trim_blanks(line.substr(0, colon));
      if (ascii_iequals(name, "Location")) transfer->has_location = true;
      transfer->fields.emplace_back(std::string(name), std::string(trim_blanks(line.substr(colon + 1))));
    }
    return length;
  } catch (...) {
    transfer->handler_failure = "out of memory while reading the response head";
    return 0;
  }
}

size_t on_body_chunk(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer->head_delivered && !transfer->deliver_head()) return 0;
  if (!*transfer->on_chunk) return length;
  const bool go_on = transfer->guarded([&] { return (*transfer->on_chunk)(std::string_view(data, length)); });
  return go_on ? length : 0;
}

// Runs the transfer on `multi` as curl_easy_perform would, asking `stop` between waits of at most
// kStopCheckMs, so that a stalled server does not hold a stop until the read time-out. The handle's
// connections stay in `multi`'s cache for the next request.
Result<CURLcode> perform(CURLM* multi, CURL* easy, const HttpStopCheck& stop, bool& stopped) {
  if (CURLMcode added = curl().multi_add_handle(multi, easy); added != CURLM_OK) return fail(curl().multi_strerror(added));
  Result<CURLcode> outcome = fail("the transfer ended without a result");
  for (;;) {
    int running = 0;
    if (CURLMcode performed = curl().multi_perform(multi, &running); performed != CURLM_OK) {
      outcome = fail(curl().multi_strerror(performed));
      break;
    }
    int queued = 0;
    bool done = false;
    while (CURLMsg* message = curl().multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        outcome = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (stop && stop()) {
      stopped = true;
      break;
    }
    if (CURLMcode polled = curl().multi_poll(multi, nullptr, 0, stop ? kStopCheckMs : 1000, nullptr); polled != CURLM_OK) {
      outcome = fail(curl().multi_strerror(polled));
      break;
    }
  }
  curl().multi_remove_handle(multi, easy);
  return outcome;
}

// Puts one request's method, address, header fields and body onto the handle, or says what is wrong with
// them (never quoting a header value: it may be a secret).
Status prepare_request(CURL* easy, const HttpRequest& request, HeaderList& list) {
  if (request.url.empty()) return fail("the request has no address");
  if (!is_token(request.method)) return fail("invalid HTTP method \"" + request.method + "\"");

  bool has_accept = false;
  bool has_content_type = false;
  bool has_expect = false;
  auto append = [&list](const std::string& line) -> Status {
    curl_slist* grown = curl().slist_append(list.get(), line.c_str());
    if (grown == nullptr) return fail("out of memory while building the request headers");
    list.release();
    list.reset(grown);
    return {};
  };
  for (const HttpHeader& header : request.headers) {
    if (!is_token(header.name)) return fail("invalid header name \"" + header.name + "\"");
    if (!is_field_value(header.value)) return fail("header " + header.name + ": the value holds a line break");
    has_accept = has_accept || ascii_iequals(header.name, "Accept");
    has_content_type = has_content_type || ascii_iequals(header.name, "Content-Type");
    has_expect = has_expect || ascii_iequals(header.name, "Expect");
    // "Name;" is curl's way to send a field with an empty value ("Name:" would remove the field).
    auto status = append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    if (!status) return status;
  }

  // These methods carry a body by nature, so an empty one still goes out with "Content-Length: 0".
  const bool sends_body =
      !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  std::vector<std::string> defaults;
  if (!has_accept) defaults.emplace_back("Accept: */*");
  if (sends_body) {
    // curl would label any body as a form; a body sent here is exactly what the caller gave.
    if (!has_content_type) defaults.emplace_back("Content-Type:");
    // Waiting for "100 Continue" costs a second against servers that never send it.
    if (!has_expect) defaults.emplace_back("Expect:");
  }
  for (const std::string& line : defaults) {
    auto status = append(line);
    if (!status) return status;
  }

  CURLcode rc = CURLE_OK;
  auto step = [&rc](CURLcode next) {
    if (rc == CURLE_OK) rc = next;
  };
  step(curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
  step(curl().easy_setopt(easy, CURLOPT_HTTPHEADER, list.get()));
  if (request.method == "HEAD") {
    step(curl().easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else if (sends_body) {
    step(curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    step(curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()));
    if (request.method != "POST") step(curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  } else {
    step(curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    if (request.method != "GET") step(curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (rc != CURLE_OK) return fail(curl().easy_strerror(rc));
  return {};
}

constexpr std::pair<long, std::string_view> reason_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (ascii_iequals(field, name)) return value;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  EasyHandle easy;
  MultiHandle multi;
  Timeouts timeouts;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpResponseHead> HttpClient::stream(const HttpRequest& request, const HttpHeadHandler& on_head,
                                            const HttpChunkHandler& on_chunk, const HttpStopCheck& stop) {
  try {
    if (!impl_) return fail("the HTTP client was moved away");
    CURL* easy = impl_->easy.get();
    curl().easy_reset(easy);  // keeps the open connections for the next request of this use
    if (CURLcode rc = apply_common(easy, impl_->timeouts); rc != CURLE_OK) return fail(curl().easy_strerror(rc));

    HeaderList list;
    if (auto prepared = prepare_request(easy, request, list); !prepared) return fail(redact(prepared.error(), request));

    Transfer transfer;
    transfer.easy = easy;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    char detail[CURL_ERROR_SIZE] = {};
    CURLcode rc = CURLE_OK;
    auto step = [&rc](CURLcode next) {
      if (rc == CURLE_OK) rc = next;
    };
    step(curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, detail));
    step(curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line));
    step(curl().easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
    step(curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_chunk));
    step(curl().easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
    if (rc != CURLE_OK) return fail(curl().easy_strerror(rc));

    bool stopped = false;
    Result<CURLcode> performed = perform(impl_->multi.get(), easy, stop, stopped);
    // The buffer and the handlers live on this stack frame only.
    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

    if (transfer.handler_failure) return fail(redact(*transfer.handler_failure, request));
    if (transfer.cancelled || stopped) return fail(std::string(http_cancelled));
    if (!performed) return fail(redact(performed.error(), request));
    rc = *performed;
    if (rc != CURLE_OK) {
      std::string text = transfer_error(rc, detail);
      const bool following =
          !transfer.head_delivered && transfer.has_location && transfer.status >= 300 && transfer.status < 400;
      // curl words a refused redirect target like a typo in the first address.
      if (following && rc == CURLE_UNSUPPORTED_PROTOCOL) text = "redirect refused, only https is followed: " + text;
      return fail(redact(std::move(text), request));
    }
    if (!transfer.head_delivered) {
      // A response that ended without the blank line closing its head.
      if (!transfer.deliver_head()) {
        if (transfer.handler_failure) return fail(redact(*transfer.handler_failure, request));
        return fail(std::string(http_cancelled));
      }
    }
    return std::move(transfer.head);
  } catch (const std::exception& e) {
    return fail(redact(std::string("HTTP request failed: ") + e.what(), request));
  } catch (...) {
    return fail("HTTP request failed");
  }
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  try {
    std::string body;
    auto head = stream(request, HttpHeadHandler{}, [&body](std::string_view chunk) {
      body.append(chunk);
      return true;
    });
    if (!head) return tl::unexpected(std::move(head.error()));
    return HttpResponse{head->status, std::move(head->headers), std::move(body)};
  } catch (const std::exception& e) {
    return fail(redact(std::string("HTTP request failed: ") + e.what(), request));
  } catch (...) {
    return fail("HTTP request failed");
  }
}

HttpClientBuilder& HttpClientBuilder::connect_timeout(std::chrono::seconds limit) {
  connect_ = limit;
  return *this;
}

HttpClientBuilder& HttpClientBuilder::read_timeout(std::chrono::seconds limit) {
  read_ = limit;
  return *this;
}

Result<HttpClient> HttpClientBuilder::build() const {
  try {
    if (auto ready = global_init(); !ready) return fail(ready.error());
    auto impl = std::make_unique<HttpClient::Impl>();
    impl->timeouts = Timeouts{connect_, read_, total_};
    impl->easy.reset(curl().easy_init());
    if (!impl->easy) return fail("could not create a transfer handle");
    impl->multi.reset(curl().multi_init());
    if (!impl->multi) return fail("could not create a transfer handle");
    // Applied once here so that an option this libcurl lacks fails the build, not the first request.
    if (CURLcode rc = apply_common(impl->easy.get(), impl->timeouts); rc != CURLE_OK) {
      return fail(curl().easy_strerror(rc));
    }
    return HttpClient(std::move(impl));
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("could not build the HTTP client");
  }
}

HttpClientBuilder http_client_builder() { return HttpClientBuilder{}; }

Result<HttpClient> http_client_with_timeout(std::uint64_t seconds) {
  HttpClientBuilder builder;
  const std::uint64_t limit_ms = std::min<std::uint64_t>(seconds, LONG_MAX / 1000) * 1000;
  builder.total_ = std::chrono::milliseconds(static_cast<std::int64_t>(limit_ms));
  return builder.build();
}

std::string_view reason_phrase(long code) {
  for (const auto& [known, phrase] : reason_phrases) {
    if (known == code) return phrase;
  }
  return "<unknown status code>";
}

std::string status_text(long code) { return "HTTP " + std::to_string(code) + " " + std::string(reason_phrase(code)); }

}  // namespace quorel
