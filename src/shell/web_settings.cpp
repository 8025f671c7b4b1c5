#include "shell/web_settings.h"

#include <webkit2/webkit2.h>

namespace quorel::shell {

// The pages are a small pill, toasts and a settings panel: drawn by the CPU they cost less than on
// the GPU path, and far less where there is no GPU, where that path is Mesa's software GL compiling
// shaders at every start (a good part of the start-up, of the memory over all the processes, and
// a dozen threads in this one). The DMABUF renderer off takes GL out of this process too, which the
// policy alone does not; the policy keeps the page off the GPU whatever renderer WebKit falls back to.
void prepare_web_rendering() {
  // A value the user set is kept, so the renderer can still be chosen from outside.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

void apply_web_view_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
}

}  // namespace quorel::shell
