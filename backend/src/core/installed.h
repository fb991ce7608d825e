// The seam through which a layer reaches its process-wide state object (the
// engine, the cipher's caches, the delivery threads ...) without knowing who
// owns it: a state class derives from Installed<Itself>, and from its
// construction to its destruction it is the current instance of its type
// (jobs::Process builds them). current() is thread-safe; installing and
// removing are not, and happen while no other thread uses that layer.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>

namespace kv {

template <class T>
class Installed {
 public:
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  // The instance installed now; throws std::logic_error when there is none
  // (a program that did not build its process owner).
  static T& current() {
    T* instance = current_.load(std::memory_order_acquire);
    if (!instance) throw std::logic_error(std::string("No process state installed: ") + T::NAME);
    return *instance;
  }
  static bool installed() { return current_.load(std::memory_order_acquire) != nullptr; }

 protected:
  // A second instance built while one is installed stands in for it until it
  // is destroyed (a test restarting one layer as a new process would).
  Installed() : previous_(current_.exchange(static_cast<T*>(this), std::memory_order_acq_rel)) {}
  ~Installed() { current_.store(previous_, std::memory_order_release); }

 private:
  inline static std::atomic<T*> current_{nullptr};
  T* const previous_;
};

// The parts of a layer's state that its units define for themselves (a pool
// of connections, a setting tests change), one of each type, each created on
// first use and destroyed with the owner. Thread-safe.
class StateParts {
 public:
  template <class Part>
  Part& get() {
    std::lock_guard lock(mutex_);
    auto& slot = parts_[std::type_index(typeid(Part))];
    if (!slot) slot = std::make_shared<Part>();
    return *static_cast<Part*>(slot.get());
  }

 private:
  std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> parts_;  // guarded by mutex_
};

}  // namespace kv
