// Billing's process-wide state: the registry of payment gateways (the owner
// enters Mercado Pago when it builds the state) and the call time-out tests
// shorten. Each unit keeps its own part
// here (part<T>() with a type of its own). jobs::Process owns it.
// Thread-safe.
#pragma once

#include "core/installed.h"

namespace kv::billing {

class BillingState : public Installed<BillingState> {
 public:
  static constexpr const char* NAME = "billing::BillingState";
  BillingState() = default;

  template <class Part>
  Part& part() {
    return parts_.get<Part>();
  }

 private:
  StateParts parts_;
};

}  // namespace kv::billing
