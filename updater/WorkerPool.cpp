/*
 * Hands out task indices from one shared atomic counter: each started thread takes the next index
 * until all count are claimed. With one worker or one task, or when no thread starts, the caller
 * runs them itself.
 */
#include "WorkerPool.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

void RunOnWorkers(size_t count, unsigned workers, const std::function<void(size_t)>& task) {
  if (workers <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i = next++; i < count; i = next++) task(i);
  };
  size_t threads = workers < count ? workers : count;
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads than asked: those running take every task
    }
  }
  if (pool.empty()) work();
  for (std::thread& t : pool) t.join();
}
