// A ring for exactly one producer thread and one consumer thread, without a
// lock: each side publishes its index only after it has written the slot (the
// producer) or claimed it (the consumer). Holds at most capacity - 1 elements.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Torvelin {

template <typename T>
class LocklessQueue_SPSC {
 public:
  explicit LocklessQueue_SPSC(uint16_t capacity) : capacity_(capacity < 2 ? 2 : capacity), slots_(new T[capacity_]) {}
  LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
  LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

  // Producer side; false when full (the element is not taken).
  bool push(const T& element) {
    uint16_t head = head_.load(std::memory_order_relaxed);
    uint16_t next = uint16_t(head + 1 == capacity_ ? 0 : head + 1);
    if (next == tail_.load(std::memory_order_acquire)) return false;
    slots_[next] = element;
    head_.store(next, std::memory_order_release);
    return true;
  }

  // Consumer side; false when empty.
  bool pop(T* element) {
    uint16_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return false;
    uint16_t next = uint16_t(tail + 1 == capacity_ ? 0 : tail + 1);
    *element = slots_[next];
    tail_.store(next, std::memory_order_release);
    return true;
  }

  uint16_t capacity() const { return capacity_; }

 private:
  const uint16_t capacity_;
  std::unique_ptr<T[]> slots_;
  std::atomic<uint16_t> head_{0};
  std::atomic<uint16_t> tail_{0};
};

}  // namespace Torvelin
