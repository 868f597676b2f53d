// First-in first-out queue on a ring of slots that doubles when full and
// never shrinks, so that a queue which has reached its working size moves
// samples through without allocating.
#ifndef MOTION_ESTIMATOR_GROWABLE_RING_QUEUE_H_
#define MOTION_ESTIMATOR_GROWABLE_RING_QUEUE_H_

#include <cstddef>
#include <utility>
#include <vector>

namespace motion {
namespace estimator {

template <typename T>
class GrowableRingQueue {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Element i counted from the front; i < size().
  const T& operator[](size_t i) const { return slots_[Wrap(head_ + i)]; }
  const T& front() const { return slots_[head_]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(const T& value) {
    if (size_ == capacity_) Grow();
    slots_[Wrap(head_ + size_)] = value;
    ++size_;
  }

  // Requires a non-empty queue.
  void pop_front() {
    head_ = Wrap(head_ + 1);
    --size_;
  }

  // Drops every element but the newest one.
  void KeepNewest() {
    if (size_ < 2) return;
    head_ = Wrap(head_ + size_ - 1);
    size_ = 1;
  }

  // Keeps the slots for reuse.
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  static constexpr size_t kInitialCapacity = 8;

  // Capacities are powers of two. The capacity is kept beside the slots so
  // that an index does not wait for the vector's size.
  size_t Wrap(size_t index) const { return index & (capacity_ - 1); }

  // Out of line, so that push_back stays short enough to be taken in.
  [[gnu::noinline]] void Grow() {
    std::vector<T> larger(capacity_ == 0 ? kInitialCapacity : 2 * capacity_);
    for (size_t i = 0; i < size_; ++i) larger[i] = std::move(slots_[Wrap(head_ + i)]);
    slots_.swap(larger);
    capacity_ = slots_.size();
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_GROWABLE_RING_QUEUE_H_
