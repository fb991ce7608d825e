// The task queue of the API server: every job (a connection with a request to
// serve, see http/connection_gate.h) gets a worker thread at once. The pool
// starts another thread whenever none is free, up to a cap, and keeps its
// threads until shutdown(). enqueue() and shutdown() are thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace kv::http {

class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool(size_t initial_threads, size_t max_threads);
  ~WorkerPool() override;

  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then joins every thread.
  void shutdown() override;

 private:
  void start_thread();  // mutex_ held
  void work();

  // Constant after construction.
  const size_t max_threads_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace kv::http
