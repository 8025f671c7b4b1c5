#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/body_parser.h"
#include "shell/origin.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebContext WebKitWebContext;

// The IPC scheme: quorel://, which serves our own page's assets and carries its calls, POST requests
// to /ipc/ (the core's commands) and to /shell/ (the window's own operations), open only to our own
// views showing our own page.
namespace quorel::shell {

class DesktopWindow;

class IpcScheme {
 public:
  // Serves the pages of `windows`; each call goes to `invoke`, with `app` as its application. A raw
  // body larger than `max_raw_body_bytes` is refused before it is read whole.
  IpcScheme(App& app, const InvokeHandler& invoke, std::size_t max_raw_body_bytes,
            const std::vector<std::unique_ptr<DesktopWindow>>& windows);
  // Registers the scheme with a web context, as secure and open to CORS.
  void attach(WebKitWebContext* context);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, void* self);
  void serve(WebKitURISchemeRequest* request);
  DesktopWindow* caller(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request, DesktopWindow& window, std::string command);
  void dispatch(InvokeCall call);
  void serve_shell(WebKitURISchemeRequest* request, DesktopWindow& window, const std::string& operation);
  void serve_asset(WebKitURISchemeRequest* request, const std::string& path);

  App& app_;
  const InvokeHandler& invoke_;
  const std::size_t max_raw_body_bytes_;
  const std::vector<std::unique_ptr<DesktopWindow>>& windows_;
  BodyParser body_parser_;
};

}  // namespace quorel::shell
