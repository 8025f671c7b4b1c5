#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "result.h"

// One running instance per user without the session bus: a lock file says which process runs, and
// a Unix socket beside it takes the launches handed over to it. Both lie in a folder only the user
// can enter: "<identifier>" in $XDG_RUNTIME_DIR, else "<identifier>-<uid>" in the temporary folder.
namespace quorel::shell {

// Held by the running instance until the process ends; while it lives, each handed-over launch
// runs `on_launch` with the switches it brought, on the thread of the default GLib main context.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

struct InstanceClaim {
  // Null when another process runs: this launch was handed over to it (or could not be within
  // the bound) and this process should end with 0.
  std::unique_ptr<InstanceGuard> guard;
  // No other process runs, and this launch was told not to become the running instance.
  bool alone = false;
};

using LaunchHandler = std::function<void(const std::vector<std::string>& switches)>;

// Takes the lock, or hands this launch with its `switches` (words without blanks) to the process
// that holds it. With `start` false, a launch that finds no running instance takes nothing and
// answers `alone`. Fails when the folder is not private to the user or cannot be made so, or the
// lock or socket cannot be set up.
Result<InstanceClaim> claim_single_instance(const std::string& identifier, const std::vector<std::string>& switches,
                                            bool start, LaunchHandler on_launch);

}  // namespace quorel::shell
