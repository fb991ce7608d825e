// The WhatsApp transport's process-wide state: the provider registry, the
// pools of connections to the local service and to the Graph API, the source
// of the session token, the time-outs tests shorten, the folder of the
// service's log. Each unit keeps
// its own part here (part<T>() with a type of its own). jobs::Process owns
// it; destroyed after messaging's state, so no delivery still sends then.
// Thread-safe.
#pragma once

#include "core/installed.h"

namespace kv::whatsapp {

class TransportState : public Installed<TransportState> {
 public:
  static constexpr const char* NAME = "whatsapp::TransportState";
  TransportState() = default;

  template <class Part>
  Part& part() {
    return parts_.get<Part>();
  }

 private:
  StateParts parts_;
};

}  // namespace kv::whatsapp
