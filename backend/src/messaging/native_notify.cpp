#include "messaging/native_notify.h"

namespace kv::messaging {

// FIXME: no toast facility is wired in yet; the desktop shell will provide it.
bool notify_native(std::string_view, std::string_view, std::string_view, NotifySound) {
  return false;
}

}  // namespace kv::messaging
