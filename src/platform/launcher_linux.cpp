#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "platform/launcher.h"

namespace quorel::platform {
namespace {

std::mutex own_variables_lock;
std::vector<std::string> own_variables;

}  // namespace

void set_own_variable(const char* name, const char* value) {
  if (g_getenv(name) != nullptr) return;
  g_setenv(name, value, TRUE);
  const std::lock_guard<std::mutex> hold(own_variables_lock);
  own_variables.emplace_back(name);
}

Status open_with_default_handler(const std::string& uri, std::chrono::milliseconds bound) {
  // GIO resolves the handler and spawns it; on some desktops that goes through a portal or a
  // helper that can stall, so the launch runs on its own thread and the caller waits a bounded time.
  auto outcome = std::make_shared<std::promise<Status>>();
  std::future<Status> reported = outcome->get_future();
  GAppLaunchContext* launch = g_app_launch_context_new();
  {
    const std::lock_guard<std::mutex> hold(own_variables_lock);
    for (const std::string& name : own_variables) g_app_launch_context_unsetenv(launch, name.c_str());
  }
  std::thread([uri, outcome, launch] {
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), launch, &error);
    g_object_unref(launch);
    if (launched) {
      outcome->set_value({});
      return;
    }
    std::string text = error != nullptr ? error->message : "the launcher reported no reason";
    g_clear_error(&error);
    outcome->set_value(fail(std::move(text)));
  }).detach();
  if (reported.wait_for(bound) != std::future_status::ready) return fail("timed out");
  return reported.get();
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error != nullptr ? error->message : "not an absolute path";
    g_clear_error(&error);
    return fail(std::move(text));
  }
  std::string result(uri);
  g_free(uri);
  return result;
}

}  // namespace quorel::platform
