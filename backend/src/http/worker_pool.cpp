/*
 * Runs queued jobs on threads that all loop in work(), starting another when the jobs waiting
 * outnumber the idle threads. One mutex guards the state they share and is let go while a job
 * runs.
 */
#include "http/worker_pool.h"

namespace kv::http {

WorkerPool::WorkerPool(size_t initial_threads, size_t max_threads) : max_threads_(max_threads) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < initial_threads && i < max_threads_; ++i) start_thread();
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::start_thread() {
  // Counted idle from creation, so a second enqueue() before it wakes sees two jobs against one
  // idle thread and starts one more, not two.
  ++idle_;
  threads_.emplace_back([this] { work(); });
}

void WorkerPool::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (shutdown_) return;
  jobs_.push_back(std::move(fn));
  if (idle_ < jobs_.size() && threads_.size() < max_threads_) start_thread();
  ready_.notify_one();
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    // Joining happens on this local list without the lock, which workers need to finish; a
    // repeated call finds no threads.
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // shutting down with nothing left
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lock.unlock();
    fn();
    lock.lock();
    ++idle_;
  }
}

}  // namespace kv::http
