// The owner of the process-wide state, in the manner of LevelDB's Env: one
// object that the program's main builds before anything else runs and
// destroys after everything stopped. Its members are the state objects of
// the layers, built in the order of the layers and destroyed in reverse, so
// that a layer's state outlives every user above it.
//
// A lower layer never includes this header. Each layer's state is a class of
// that layer (CoreState, crypto::CipherState, store::StoreState, ...)
// deriving from kv::Installed: while it lives it is the layer's current
// instance, which the layer's own functions reach (clock(), data_dir(),
// store::engine(), the delivery threads, the restore lock), so no call below
// jobs passes the owner around. The end of messaging's state joins the
// delivery threads before the transport and the store go. Tests build a
// fresh Process per test. Building and destroying it is not thread-safe; the
// rest is.
#pragma once

#include <memory>
#include <vector>

#include "backup/backup_state.h"
#include "billing/billing_state.h"
#include "core/clock.h"
#include "core/installed.h"
#include "crypto/field_cipher.h"
#include "core/scheduler.h"
#include "messaging/messaging_state.h"
#include "store/store_state.h"
#include "whatsapp/transport_state.h"

namespace kv::jobs {

class Process : public Installed<Process> {
 public:
  static constexpr const char* NAME = "jobs::Process";

  Process();
  // Waits for scheduler runs still going (each call to the network has its
  // own deadline), then tears the layers down from the top.
  ~Process();

  Scheduler& scheduler() { return scheduler_; }
  // Messaging's state, where the desktop program installs its notifier.
  messaging::MessagingState& messaging() { return messaging_; }

  // Reaches the members for the hooks of jobs/testing.h (jobs/testing.cpp).
  struct TestHooks;

 private:
  // States that stand in for others, destroyed newest first.
  template <class T>
  class Restarts {
   public:
    Restarts() = default;
    Restarts(const Restarts&) = delete;
    Restarts& operator=(const Restarts&) = delete;
    ~Restarts() {
      while (!states_.empty()) states_.pop_back();
    }
    void push(std::unique_ptr<T> state) { states_.push_back(std::move(state)); }

   private:
    std::vector<std::unique_ptr<T>> states_;
  };

  // In the order of the layers.
  CoreState core_;
  crypto::CipherState crypto_;
  store::StoreState store_;
  Restarts<crypto::CipherState> restarted_crypto_;
  Restarts<store::StoreState> restarted_store_;
  whatsapp::TransportState whatsapp_;
  messaging::MessagingState messaging_;
  billing::BillingState billing_;
  backup::BackupState backup_;
  Scheduler scheduler_;
};

}  // namespace kv::jobs
