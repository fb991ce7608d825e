// An in-memory credential store for tests: entries by service and user name,
// a mode that refuses writes or fails every call like an unreachable store,
// counters of the calls, and a hook run at the start of each read. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/credential_store.h"

namespace kv::testing {

// The mode, entries, hook and counters share mutex_, and each method takes it for itself. The mode
// affects just read and write; put and entry bypass it, so a test can prepare or inspect the store
// while the code under test sees it fail.
class MemoryCredentialStore final : public crypto::CredentialStore {
 public:
  // RefusesWrites still answers reads. Changing the mode keeps the entries, so they can be read
  // again once the store is back to Working.
  enum class Mode { Working, RefusesWrites, Unreachable };

  explicit MemoryCredentialStore(Mode mode = Mode::Working) : mode_(mode) {}

  crypto::CredentialRead read(std::string_view service, std::string_view user) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++reads_;
      // Copied under the lock but run without it, so the hook may itself call put or set_mode
      // without deadlock. Mode and entry are looked at afterwards, so this same read sees what the
      // hook changed.
      hook = on_read_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::Unreachable) return crypto::CredentialRead::failed("store unreachable");
    auto it = entries_.find({std::string(service), std::string(user)});
    if (it == entries_.end()) return crypto::CredentialRead::missing();
    return crypto::CredentialRead::found(it->second);
  }

  crypto::CredentialWrite write(std::string_view service, std::string_view user,
                                std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::Unreachable) return crypto::CredentialWrite::failed("store unreachable");
    if (mode_ == Mode::RefusesWrites) return crypto::CredentialWrite::failed("write refused");
    // Reached by successful writes alone, whereas reads_ also counts reads that fail or find
    // nothing.
    ++writes_;
    entries_[{std::string(service), std::string(user)}] = std::string(secret);
    return crypto::CredentialWrite::done();
  }

  // Seeds an entry, whatever the mode.
  void put(std::string_view service, std::string_view user, std::string_view secret) {
    std::lock_guard lock(mutex_);
    // Replaces an entry of the same service and user, and leaves writes_ as it was.
    entries_[{std::string(service), std::string(user)}] = std::string(secret);
  }
  std::optional<std::string> entry(std::string_view service, std::string_view user) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({std::string(service), std::string(user)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  void set_on_read(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_read_ = std::move(hook);
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Successful writes.
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  Mode mode_;
  // Keyed by the pair, not by joined text, so ("a", "bc") and ("ab", "c") stay two entries.
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::function<void()> on_read_;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace kv::testing
