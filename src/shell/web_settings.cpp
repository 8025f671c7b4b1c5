#include "shell/web_settings.h"

#include <webkit2/webkit2.h>

namespace quorel::shell {

// The drawing stays WebKit's default. Both ways of drawing without the GPU that WebKitGTK 2.50
// offers (the DMABUF renderer off, or the hardware-acceleration policy "never") paint the pill,
// toasts and panel correctly and start faster with less memory, but under either one a WebDriver
// screenshot never completes, and the tests that check how the page looks rely on those.
void apply_web_view_settings(WebKitSettings* settings) {
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
}

}  // namespace quorel::shell
