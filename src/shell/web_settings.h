#pragma once

typedef struct _WebKitSettings WebKitSettings;

namespace quorel::shell {

// How WebKit draws and runs scripts, chosen before it starts: once per process, before the first web
// view exists and while no other thread reads the environment. The start-up benchmark's blank window
// calls it too.
void prepare_web_engine();

// The settings every web view of the program gets before its first load; the start-up benchmark's
// blank window takes them too, so the two are measured alike.
void apply_web_view_settings(WebKitSettings* settings);

}  // namespace quorel::shell
