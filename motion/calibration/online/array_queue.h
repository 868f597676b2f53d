// A ring queue of fixed capacity, without heap allocation.
#ifndef MOTION_CALIBRATION_ONLINE_ARRAY_QUEUE_H_
#define MOTION_CALIBRATION_ONLINE_ARRAY_QUEUE_H_

#include <cstddef>

namespace online_calibration {

// Prints the queue's assertion through the calibration log sink, then
// "Aborting with code ..." to standard error, and aborts.
[[noreturn]] void ArrayQueueAssertFailed(const char* file, int line);

template <typename T, size_t N>
class ArrayQueue {
  static_assert(N > 0, "an ArrayQueue holds at least one element");

 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == N; }
  static constexpr size_t capacity() { return N; }

  // False, changing nothing, when the queue is full.
  bool push_back(const T& value) {
    if (size_ == N) return false;
    tail_ = Next(tail_);
    data_[tail_] = value;
    ++size_;
    return true;
  }
  // Front, back and pop on an empty queue are programming errors: abort.
  void pop_front() {
    if (size_ == 0) ArrayQueueAssertFailed(__FILE__, __LINE__);
    head_ = Next(head_);
    --size_;
  }
  const T& front() const {
    if (size_ == 0) ArrayQueueAssertFailed(__FILE__, __LINE__);
    return data_[head_];
  }
  const T& back() const {
    if (size_ == 0) ArrayQueueAssertFailed(__FILE__, __LINE__);
    return data_[tail_];
  }
  // Element i counted from the front; i must be below size().
  const T& operator[](size_t i) const {
    if (i >= size_) ArrayQueueAssertFailed(__FILE__, __LINE__);
    return data_[(head_ + i) % N];
  }
  void clear() {
    head_ = 0;
    tail_ = N - 1;
    size_ = 0;
  }

 private:
  static size_t Next(size_t index) { return index + 1 == N ? 0 : index + 1; }

  T data_[N] = {};
  size_t head_ = 0;
  size_t tail_ = N - 1;
  size_t size_ = 0;
};

}  // namespace online_calibration

#endif  // MOTION_CALIBRATION_ONLINE_ARRAY_QUEUE_H_
