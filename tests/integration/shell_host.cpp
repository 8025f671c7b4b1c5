// The real shell and page with a command table of the test's own: echoes JSON and raw bodies,
// rejects, emits events and answers from a task, so every path of the bridge can be driven from the
// page before the program's own commands use them all.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "shell/context.h"
#include "shell/desktop.h"
#include "shell/runtime.h"
#include "transcribe.h"

using json = quorel::shell::Json;
using quorel::shell::Body;
using quorel::shell::InvokeCall;

namespace {

bool handle(InvokeCall& call) {
  const json* args = std::get_if<json>(&call.payload);
  if (call.command == "echo") {
    call.resolver->answer(call.payload);
  } else if (call.command == "echo_raw") {
    if (args != nullptr) {
      call.resolver->reject("echo_raw takes a raw body");
    } else {
      call.resolver->answer(call.payload);
    }
  } else if (call.command == "fail") {
    call.resolver->reject(args != nullptr && args->contains("text") ? (*args)["text"].get<std::string>() : "failed");
  } else if (call.command == "emit") {
    call.app->emit((*args)["event"].get<std::string>(), (*args)["payload"]);
    call.resolver->resolve(nullptr);
  } else if (call.command == "later") {
    auto resolver = call.resolver;
    call.app->runtime().spawn([resolver] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      resolver->resolve("from a task");
    });
  } else if (call.command == "quit") {
    call.app->exit(0);
    call.resolver->resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto context = quorel::shell::application_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  context->identity.identifier = "com.quorel.shellhost";
  context->page = {quorel::shell::embedded::assets, quorel::shell::embedded::asset_count};
  static quorel::shell::Runtime runtime(2);
  quorel::shell::ShellOptions options;
  options.context = &*context;
  options.runtime = &runtime;
  options.invoke = handle;
  // As the program takes them: a recording at the capture cap and some more.
  options.max_raw_body_bytes = quorel::kMaxPcmBodyBytes;
  options.automation = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::string_view(a) == "--automation"; });
  if (const char* data = std::getenv("QUOREL_TEST_WEB_DATA")) options.web_data_folder = data;
  const int code = quorel::shell::run_shell(options, argv[0]);
  std::fflush(nullptr);
  std::quick_exit(code);
}
