// One running copy of the launcher per user session. The first copy holds
// the lock for the life of its process and answers the activation requests
// of later copies; a later copy asks it to bring its window forward. Linux: a
// lock file held with flock and a local socket beside it; Windows: the named
// mutex "KavorinProMutex" and the visible top-level window of that title.
#pragma once

#include <functional>
#include <memory>

namespace kv::desktop {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Shows the running window when visible; true when it did. Called on a
// thread of the lock's own.
using ActivateRequest = std::function<bool()>;

// The lock when this is the only instance, null when another holds it. A
// failure of the lock itself is logged and counts as the only instance.
std::unique_ptr<InstanceLock> acquire_single_instance_lock(ActivateRequest on_activate);

// Asks the running instance to bring its window forward; true when it did.
bool bring_existing_to_front();

}  // namespace kv::desktop
