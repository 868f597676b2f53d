// The attitude's uncertainty split into heading and tilt, from a state's
// covariance factor.
#ifndef MOTION_COMMON_ATTITUDE_UNCERTAINTY_H_
#define MOTION_COMMON_ATTITUDE_UNCERTAINTY_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace common {

// The attitude block of P = S^T S: only the three attitude columns of the
// factor S are read.
template <typename StateScalar>
inline Eigen::Matrix3d AttitudeCovariance(const SensorPoseState<StateScalar, float>& pose) {
  const Eigen::Matrix<double, error_index::kErrorStateSize, 3> columns =
      pose.sqrt_covariance.template middleCols<3>(error_index::kAttitude).template cast<double>();
  // A coefficient-wise product: for a 3x3 result over 16 rows Eigen would
  // otherwise take its general (blocked) matrix product, which costs more
  // than the rest of a pose.
  return columns.transpose().lazyProduct(columns);
}

// The attitude error's variance about the vertical (heading, rad^2) and its
// variance about the two horizontal axes together (tilt, rad^2: the mean
// squared tilt angle).
struct AttitudeVariances {
  double heading = 0.0;
  double tilt = 0.0;
};

// `block` is the covariance of the attitude error, a rotation in the body
// frame; `up` is the world's vertical seen in the body frame (unit length).
inline AttitudeVariances SplitAttitudeCovariance(const Eigen::Matrix3d& block,
                                                 const Eigen::Vector3d& up) {
  // Rounding may leave a tiny negative; a value that is not a number stays
  // one.
  AttitudeVariances v;
  v.heading = up.dot(block * up);
  if (v.heading < 0.0) v.heading = 0.0;
  v.tilt = block.trace() - v.heading;
  if (v.tilt < 0.0) v.tilt = 0.0;
  return v;
}

// The world's vertical seen in the body frame of the state's attitude.
template <typename StateScalar>
inline Eigen::Vector3d VerticalInBodyFrame(const SensorPoseState<StateScalar, float>& pose) {
  const auto& s = pose.state;
  const int a = state_index::kAttitude;
  const Eigen::Quaterniond q(static_cast<double>(s[a + 3]), static_cast<double>(s[a]),
                             static_cast<double>(s[a + 1]), static_cast<double>(s[a + 2]));
  return q.conjugate() * Eigen::Vector3d::UnitZ();
}

template <typename StateScalar>
inline AttitudeVariances AttitudeErrorVariances(const SensorPoseState<StateScalar, float>& pose) {
  return SplitAttitudeCovariance(AttitudeCovariance(pose), VerticalInBodyFrame(pose));
}

// The root-mean-square tilt angle of the state whose attitude error
// variances are `v`, rad, at most pi: by its covariance, scaled and widened
// as the pose's two tilt terms say.
template <typename StateScalar>
inline float TiltErrorRad(const SensorPoseState<StateScalar, float>& pose,
                          const AttitudeVariances& v) {
  constexpr double kPi = 3.14159265358979323846;
  const double rms = std::sqrt(static_cast<double>(pose.tilt_variance_scale) * v.tilt +
                               static_cast<double>(pose.tilt_extra_variance));
  return static_cast<float>(std::isnan(rms) ? rms : std::min(rms, kPi));
}

template <typename StateScalar>
inline float TiltErrorRad(const SensorPoseState<StateScalar, float>& pose) {
  return TiltErrorRad(pose, AttitudeErrorVariances(pose));
}

// AttitudeErrorVariances of the pose last asked about, worked out again
// only from what changed since: the attitude block of the covariance while
// the factor's three attitude columns stay as they were to the bit (between
// the factor's steps and updates only the attitude moves), and its split
// while the attitude stays as it was too. The heading's model and the
// published tilt of one state so share one evaluation, whatever changed the
// state in between.
//
// A cache given its owner's factor version (a counter the owner bumps on
// every change of the factor) takes an unchanged count for unchanged
// columns instead of comparing them: it is then to be asked about the
// owner's one state only.
class AttitudeVariancesCache {
 public:
  AttitudeVariancesCache() = default;
  explicit AttitudeVariancesCache(const uint64_t* factor_version)
      : factor_version_(factor_version) {}

  const AttitudeVariances& Of(const PoseState& pose) {
    // Bits, not values, are compared: inputs that compare equal but differ
    // in their bits (0 and -0) could give other bits, and a NaN is the
    // same as a NaN of the same bits.
    const double* attitude = pose.state.data() + state_index::kAttitude;
    const float* columns = pose.sqrt_covariance.data() + kColumnsOffset;
    const bool same_columns = valid_ && SameColumns(columns);
    const bool same_attitude = valid_ && std::memcmp(attitude, attitude_, sizeof(attitude_)) == 0;
    if (same_columns && same_attitude) return variances_;
    if (!same_columns) {
      std::memcpy(columns_, columns, sizeof(columns_));
      if (factor_version_ != nullptr) version_ = *factor_version_;
      block_ = AttitudeCovariance(pose);
    }
    std::memcpy(attitude_, attitude, sizeof(attitude_));
    variances_ = SplitAttitudeCovariance(block_, VerticalInBodyFrame(pose));
    valid_ = true;
    return variances_;
  }

 private:
  // The attitude columns lie one after the other in the column-major factor.
  static constexpr int kRows = error_index::kErrorStateSize;
  static constexpr int kColumnsOffset = kRows * error_index::kAttitude;
  static_assert(!PoseState::CovarianceMatrix::IsRowMajor, "the factor is column-major");

  bool SameColumns(const float* columns) const {
    if (factor_version_ == nullptr) return std::memcmp(columns, columns_, sizeof(columns_)) == 0;
    // A writer of the factor that does not count its change would leave
    // the variances stale: debug builds check the count against the bits.
    assert(*factor_version_ != version_ ||
           std::memcmp(columns, columns_, sizeof(columns_)) == 0);
    return *factor_version_ == version_;
  }

  const uint64_t* factor_version_ = nullptr;
  uint64_t version_ = 0;
  bool valid_ = false;
  double attitude_[4] = {};
  float columns_[kRows * 3] = {};
  Eigen::Matrix3d block_ = Eigen::Matrix3d::Zero();
  AttitudeVariances variances_;
};

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_ATTITUDE_UNCERTAINTY_H_
