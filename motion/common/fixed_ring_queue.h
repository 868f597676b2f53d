// Queue on a ring of Capacity slots held inline: pushing, popping and
// inserting never allocate. A push onto a full queue is refused (false), so
// the owner decides what to give up.
#ifndef MOTION_COMMON_FIXED_RING_QUEUE_H_
#define MOTION_COMMON_FIXED_RING_QUEUE_H_

#include <array>
#include <cstddef>

namespace motion {
namespace common {

template <typename T, size_t Capacity>
class FixedRingQueue {
  static_assert(Capacity > 0, "a ring needs at least one slot");

 public:
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == Capacity; }
  size_t size() const { return size_; }
  static constexpr size_t capacity() { return Capacity; }

  // Element i counted from the front; i < size().
  const T& operator[](size_t i) const { return slots_[Wrap(head_ + i)]; }
  T& operator[](size_t i) { return slots_[Wrap(head_ + i)]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

  bool push_back(const T& value) {
    if (full()) return false;
    slots_[Wrap(head_ + size_)] = value;
    ++size_;
    return true;
  }

  // Puts `value` before element `position` (position <= size()), moving the
  // later elements one slot back.
  bool insert(size_t position, const T& value) {
    if (full() || position > size_) return false;
    for (size_t i = size_; i > position; --i) (*this)[i] = (*this)[i - 1];
    ++size_;
    (*this)[position] = value;
    return true;
  }

  // Both require a non-empty queue.
  void pop_front() {
    head_ = Wrap(head_ + 1);
    --size_;
  }
  void pop_back() { --size_; }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  static size_t Wrap(size_t index) { return index % Capacity; }

  std::array<T, Capacity> slots_{};
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_FIXED_RING_QUEUE_H_
