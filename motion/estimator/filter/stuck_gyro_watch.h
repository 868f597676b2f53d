// Tells a gyroscope that has stopped measuring: one that repeats its
// reading to the bit for a while although the accelerometer or the
// magnetometer shows the device turning. A working gyroscope's noise never
// repeats a reading for long; a device truly at rest turns neither of the
// other sensors.
#ifndef MOTION_ESTIMATOR_FILTER_STUCK_GYRO_WATCH_H_
#define MOTION_ESTIMATOR_FILTER_STUCK_GYRO_WATCH_H_

#include <Eigen/Core>
#include <cmath>
#include <cstdint>

namespace motion {
namespace estimator {

class StuckGyroWatch {
 public:
  // A turn of the other sensors' directions beyond this shows motion.
  static constexpr float kTurnRad = 0.1f;
  // While stuck, Update asks for the attitude to be re-opened this often.
  static constexpr int64_t kReopenIntervalNs = 1'000'000'000;

  // Off while `window_s` is not positive.
  explicit StuckGyroWatch(float window_s)
      : window_ns_(window_s > 0.f ? static_cast<int64_t>(static_cast<double>(window_s) * 1e9) : 0) {}

  bool enabled() const { return window_ns_ > 0; }
  // Feeds the gyroscope and accelerometer samples of one instant and the
  // latest magnetometer field. False while off; true when the gyroscope has repeated its
  // reading for the window while the accelerometer or the field turned,
  // at most once per kReopenIntervalNs; `first` is set on the first such
  // answer of an episode.
  bool Update(const Eigen::Vector3f& gyro, const Eigen::Vector3f& accel,
              const Eigen::Vector3f& field, int64_t timestamp_ns, bool* first) {
    if (!enabled()) return false;
    if (gyro != reading_) {
      // A new reading: the watch starts over from the directions of now.
      reading_ = gyro;
      since_ns_ = timestamp_ns;
      accel_ = accel;
      field_ = field;
      return false;
    }
    if (timestamp_ns - since_ns_ < window_ns_) return false;
    if (!Turned(accel, accel_) && !Turned(field, field_)) return false;
    const bool in_episode = answered_ns_ >= since_ns_;
    if (in_episode && timestamp_ns - answered_ns_ < kReopenIntervalNs) return false;
    *first = !in_episode;
    if (*first) ++episodes_;
    answered_ns_ = timestamp_ns;
    return true;
  }
  // Episodes of a stuck gyroscope so far.
  int64_t episodes() const { return episodes_; }

 private:
  // Whether the directions of two vectors differ by more than kTurnRad;
  // false when either is too short to tell.
  static bool Turned(const Eigen::Vector3f& a, const Eigen::Vector3f& b) {
    const float na = a.norm(), nb = b.norm();
    if (!(na > 1e-3f) || !(nb > 1e-3f)) return false;
    return a.dot(b) < std::cos(kTurnRad) * na * nb;
  }

  int64_t window_ns_ = 0;
  // The repeated reading (none yet: NaN, unequal to any), since when, and
  // the other sensors' vectors then.
  Eigen::Vector3f reading_ = Eigen::Vector3f::Constant(NAN);
  int64_t since_ns_ = 0;
  Eigen::Vector3f accel_ = Eigen::Vector3f::Zero();
  Eigen::Vector3f field_ = Eigen::Vector3f::Zero();
  int64_t answered_ns_ = -1;
  int64_t episodes_ = 0;
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_FILTER_STUCK_GYRO_WATCH_H_
