#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"
#include "result.h"
#include "shell/app.h"
#include "simple_result.h"

namespace quorel {

// Starts the program, serving `page` in its windows, and runs it until it ends; answers the process
// exit code.
int run(int argc, char** argv, std::span<const shell::embedded::EmbeddedAsset> page);

// Runs once when the event loop starts, after the main window exists.
Status setup_app(shell::App& app);

// The IPC command handler: answers the call, hands it to a task, or reports it as not handled.
bool invoke_dispatch(shell::InvokeCall& call);
bool invoke_handler_call_once(shell::InvokeCall& call);

std::string serialize_simple_result(const SimpleResult& result);
void respond_simple_result(shell::Resolver& resolver, Result<SimpleResult> outcome);

// Readers of one argument from a call's payload; their errors name the key and the command. A text
// longer than `max_bytes` is refused.
Result<bool> arg_bool(const shell::Body& payload, const char* key, const char* command);
Result<std::string> arg_text(const shell::Body& payload, const char* key, const char* command, std::size_t max_bytes);
Result<std::optional<std::string>> arg_optional_text(const shell::Body& payload, const char* key,
                                                     const char* command, std::size_t max_bytes);
Result<std::int32_t> arg_i32(const shell::Body& payload, const char* key, const char* command);

}  // namespace quorel
