#include "shell/ipc_scheme.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <webkit2/webkit2.h>

#include "platform/glib_ptr.h"
#include "shell/desktop_window.h"
#include "text.h"

namespace quorel::shell {
namespace {

using json = Json;
using platform::GPtr;

constexpr std::string_view kScheme = "quorel";
constexpr std::string_view kIpcPrefix = "/ipc/";
constexpr std::string_view kShellPrefix = "/shell/";

// A JSON argument object is small: the largest the page sends, a full vocabulary, is tens of KB.
constexpr std::size_t kMaxJsonBodyBytes = 1024 * 1024;
// A request body is read into one buffer, grown this many times over whenever it fills: a minute of
// samples (3.8 MB) takes four reads, and growing copies less than a third of the buffer's last size.
constexpr std::size_t kFirstBodyRead = 64 * 1024;
constexpr std::size_t kBodyGrowth = 4;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// One answer to a request of the quorel:// scheme, served from the body's own storage: a recording
// reaches WebKit without a copy. The page can only see a content type that travels as a header, so
// it is always set there.
template <class Container>
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, const char* content_type,
            Container body) {
  auto* held = new Container(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer data) { delete static_cast<Container*>(data); }, held);
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_rejection(WebKitURISchemeRequest* request, guint status, const std::string& text) {
  finish(request, status, status == 400 ? "Bad Request" : "Forbidden", "application/json", dump_json(json(text)));
}

void finish_answer(WebKitURISchemeRequest* request, Result<Body> outcome) {
  if (!outcome) return finish_rejection(request, 400, outcome.error());
  if (auto* bytes = std::get_if<Bytes>(&*outcome)) {
    return finish(request, 200, "OK", "application/octet-stream", std::move(*bytes));
  }
  finish(request, 200, "OK", "application/json", dump_json(std::get<json>(*outcome)));
}

std::string_view content_type_of(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* type = headers != nullptr ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  return type != nullptr ? type : "";
}

// Reads at most `limit` bytes, straight into the buffer the call carries on: a larger body is
// refused before it is read whole. WebKit copies as much as a read asks for at once, and every new
// page of memory costs a fault, so the reads are few and the buffer is grown, not copied into.
Result<Bytes> read_body(WebKitURISchemeRequest* request, std::size_t limit) {
  GPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  Bytes body;
  if (!stream) return body;
  std::size_t size = 0;
  body.resize(std::min(kFirstBodyRead, limit + 1));
  for (;;) {
    if (size == body.size()) {
      if (size > limit) return fail("request body: larger than the limit of " + std::to_string(limit) + " bytes");
      body.resize(std::min(size * kBodyGrowth, limit + 1));
    }
    GError* error = nullptr;
    const gssize got = g_input_stream_read(stream.get(), body.data() + size, body.size() - size, nullptr, &error);
    if (got < 0) {
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return fail("request body: " + text);
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  body.resize(size);
  return body;
}

}  // namespace

IpcScheme::IpcScheme(App& app, const InvokeHandler& invoke, std::size_t max_raw_body_bytes,
                     const std::vector<std::unique_ptr<DesktopWindow>>& windows)
    : app_(app), invoke_(invoke), max_raw_body_bytes_(max_raw_body_bytes), windows_(windows) {}

void IpcScheme::attach(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
}

void IpcScheme::on_scheme_request(WebKitURISchemeRequest* request, void* self) {
  static_cast<IpcScheme*>(self)->serve(request);
}

DesktopWindow* IpcScheme::caller(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  for (auto& window : windows_) {
    if (window->view() == view && view != nullptr && is_own_address(webkit_web_view_get_uri(view))) {
      return window.get();
    }
  }
  return nullptr;
}

void IpcScheme::serve(WebKitURISchemeRequest* request) {
  if (!is_own_address(webkit_uri_scheme_request_get_uri(request))) {
    return finish_rejection(request, 403, "unknown address");
  }
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const bool ipc = starts_with(path, kIpcPrefix);
  const bool shell = starts_with(path, kShellPrefix);
  if (!ipc && !shell) return serve_asset(request, path);

  // Pages of other origins can reach this handler, so the check is on who asks: one of our views,
  // showing our own page. A script the page starts in another origin (a data: worker, a sandboxed
  // frame) belongs to that same view, but its requests name that origin, "null" for an opaque one;
  // the page's own requests name ours or, same-origin, none at all.
  constexpr const char* kOnlyOwnPage = "the IPC bridge is only open to the application's page";
  DesktopWindow* window = caller(request);
  if (window == nullptr) return finish_rejection(request, 403, kOnlyOwnPage);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (origin != nullptr && std::string_view(origin) != kOrigin) return finish_rejection(request, 403, kOnlyOwnPage);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") return finish_rejection(request, 400, "IPC calls are POST requests");
  if (ipc) return serve_ipc(request, *window, path.substr(kIpcPrefix.size()));
  serve_shell(request, *window, path.substr(kShellPrefix.size()));
}

void IpcScheme::serve_ipc(WebKitURISchemeRequest* request, DesktopWindow& window, std::string command) {
  // The page marks a raw body itself; anything else must be the JSON argument object.
  const std::string_view content_type = content_type_of(request);
  const bool raw = content_type == "application/octet-stream";
  if (!raw && content_type != "application/json") {
    return finish_rejection(request, 400, "unsupported request content type: " + quoted_input(content_type));
  }
  auto body = read_body(request, raw ? max_raw_body_bytes_ : kMaxJsonBodyBytes);
  if (!body) return finish_rejection(request, 400, body.error());

  g_object_ref(request);
  auto held = std::shared_ptr<WebKitURISchemeRequest>(request, [](WebKitURISchemeRequest* r) { g_object_unref(r); });
  auto resolver = std::make_shared<Resolver>([this, held](Result<Body> outcome) {
    if (g_main_context_is_owner(g_main_context_default())) return finish_answer(held.get(), std::move(outcome));
    auto shared_outcome = std::make_shared<Result<Body>>(std::move(outcome));
    app_.run_on_main([held, shared_outcome] { finish_answer(held.get(), std::move(*shared_outcome)); });
  });
  body_parser_.post([this, raw, body = std::move(*body), command = std::move(command), label = window.label(),
                     resolver]() mutable {
    auto payload = std::make_shared<Result<Body>>(parse_payload(raw, std::move(body)));
    app_.run_on_main([this, payload, command = std::move(command), label = std::move(label), resolver]() mutable {
      if (!*payload) return resolver->reject(payload->error());
      dispatch(InvokeCall{std::move(command), std::move(**payload), &app_, std::move(label), resolver});
    });
  });
}

void IpcScheme::dispatch(InvokeCall call) {
  const std::string command = call.command;
  const std::shared_ptr<Resolver> resolver = call.resolver;
  bool handled = false;
  try {
    handled = invoke_(call);
  } catch (const std::exception& error) {
    resolver->reject(error.what());
    return;
  }
  if (!handled) resolver->reject("command " + quoted_input(command) + " not found");
}

void IpcScheme::serve_shell(WebKitURISchemeRequest* request, DesktopWindow& window, const std::string& operation) {
  if (!app_.context().allows(window.label(), operation)) {
    return finish_rejection(request, 400, "shell operation " + quoted_input(operation) + " is not allowed");
  }
  Status done = fail("shell operation " + quoted_input(operation) + " is not available");
  if (operation == "start_dragging") done = window.start_dragging();
  if (!done) return finish_rejection(request, 400, done.error());
  finish_answer(request, Body{json(nullptr)});
}

void IpcScheme::serve_asset(WebKitURISchemeRequest* request, const std::string& path) {
  auto asset = app_.context().asset(path);
  if (!asset) return finish(request, 404, "Not Found", "text/plain; charset=utf-8", asset.error());
  finish(request, 200, "OK", asset->content_type.c_str(), std::move(asset->bytes));
}

}  // namespace quorel::shell
