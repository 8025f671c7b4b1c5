#include "shell/web_settings.h"

#include <webkit2/webkit2.h>

#include "platform/launcher.h"

namespace quorel::shell {

// The pages are a small pill, toasts and a settings panel: drawn by the CPU they cost less than on
// the GPU path, and far less where there is no GPU, where that path is Mesa's software GL compiling
// shaders at every start (a good part of the start-up, of the memory over all the processes, and
// a dozen threads in this one). The DMABUF renderer off takes GL out of this process too, which the
// policy alone does not; the policy keeps the page off the GPU whatever renderer WebKit falls back to.
// The pages' scripts run in the interpreter: they draw a few small views, where the compilers' code
// and their work cost the idle web process about 6 MiB for no speed a user could see. The bytes of
// a recording pass through the page without a script touching each sample.
// A value the user set is kept, so either can still be chosen from outside.
void prepare_web_engine() {
  platform::set_own_variable("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  platform::set_own_variable("JSC_useJIT", "0");
}

void apply_web_view_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
}

}  // namespace quorel::shell
