#pragma once

typedef struct _WebKitSettings WebKitSettings;

namespace quorel::shell {

// The settings every web view of the program gets before its first load; the start-up benchmark's
// blank window takes them too, so the two are measured alike.
void apply_web_view_settings(WebKitSettings* settings);

}  // namespace quorel::shell
