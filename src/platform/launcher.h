#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "result.h"

namespace quorel::platform {

// Hands `uri` to the user's default handler for it: the browser for an http(s) address, the file
// manager for a folder's file:// address. The address is passed as one argument, never through a
// shell command line. Waits at most `bound` for the launcher's report; a launcher still busy then
// fails the call with "timed out" and is left to finish on its own.
Status open_with_default_handler(const std::string& uri, std::chrono::milliseconds bound);

// Sets a variable for this process and the helper processes its libraries start, unless the user's
// environment has it already. Handlers started by open_with_default_handler get the environment as
// the user gave it: a setting meant for this program's own web engine is no other program's.
// Called before other threads read the environment.
void set_own_variable(const char* name, const char* value);

// The file:// address of an absolute local path, percent-encoded as the handlers expect.
Result<std::string> file_uri(const std::filesystem::path& path);

}  // namespace quorel::platform
