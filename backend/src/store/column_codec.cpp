// Implementation notes
//
// Every value the program writes is encrypted, also one that happens to begin
// with the encrypted-value prefix: taking such a text as already encrypted
// would store it in clear and make its reading fail. Reading gives back plain
// values stored before encryption existed unchanged, so a database moves to
// encryption value by value as its rows are written again. "" stays "" both
// ways (a NULL never reaches the codec).

#include "store/column_codec.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "core/background_thread.h"
#include "crypto/field_cipher.h"

namespace kv::store {

std::string encode_column(std::string_view plain) { return crypto::encrypt_always(plain); }

std::string decode_column(std::string_view stored) { return crypto::decrypt(stored); }

std::vector<std::string> encode_columns(const std::vector<std::string>& plains) {
  std::vector<std::string> out(plains.size());
  // Under the epoch's cached key one value takes microseconds: threads pay
  // off only for large batches (or the first value's derivation, which every
  // worker waits for alike).
  constexpr size_t PER_WORKER = 256;
  const size_t workers = std::clamp<size_t>(plains.size() / PER_WORKER, 1, batch_threads());
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    for (size_t i; (i = next++) < plains.size();) {
      try {
        out[i] = encode_column(plains[i]);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  const bool background = is_background_thread();
  for (size_t t = 1; t < workers; ++t)
    threads.emplace_back([&] {
      if (background) lower_thread_priority();
      work();
    });
  work();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

void decode_columns(std::vector<std::string>& values) { crypto::decrypt_all(values); }

void prefetch_column_keys(const std::vector<std::string>& stored) { crypto::prefetch_keys(stored); }

}  // namespace kv::store
