// The filter's pose state as it is stored, buffered and published.
#ifndef MOTION_COMMON_SENSOR_POSE_STATE_H_
#define MOTION_COMMON_SENSOR_POSE_STATE_H_

#include <Eigen/Core>
#include <cstdint>

#include "motion/common/physical_constants.h"

namespace motion {
namespace common {

// Layout of the nominal state (17 elements) and of the error state (16).
namespace state_index {
constexpr int kPosition = 0;      // 0-2, metres
constexpr int kVelocity = 3;      // 3-5, metres per second
constexpr int kAttitude = 6;      // 6-9, quaternion x, y, z, w
constexpr int kGyroBias = 10;     // 10-12, radians per second
constexpr int kMagInclination = 13;
constexpr int kAccelBias = 14;    // 14-16, metres per second squared
constexpr int kStateSize = 17;
}  // namespace state_index

namespace error_index {
constexpr int kPosition = 0;
constexpr int kVelocity = 3;
constexpr int kAttitude = 6;      // 6-8, small-angle rotation
constexpr int kGyroBias = 9;      // 9-11
constexpr int kMagInclination = 12;
constexpr int kAccelBias = 13;    // 13-15
constexpr int kErrorStateSize = 16;
}  // namespace error_index

// A contiguous range of error-state elements: [offset, offset + size).
struct ErrorStateRange {
  int offset = 0;
  int size = error_index::kErrorStateSize;
};

template <typename StateScalar, typename CovarianceScalar>
struct SensorPoseState {
  using StateVector = Eigen::Matrix<StateScalar, state_index::kStateSize, 1>;
  using ErrorStateVector = Eigen::Matrix<StateScalar, error_index::kErrorStateSize, 1>;
  using CovarianceMatrix = Eigen::Matrix<CovarianceScalar, error_index::kErrorStateSize,
                                         error_index::kErrorStateSize>;

  SensorPoseState() {
    state.setZero();
    state[state_index::kAttitude + 3] = StateScalar(1);
    state[state_index::kMagInclination] = StateScalar(kDefaultMagInclinationRad);
    error_state.setZero();
    sqrt_covariance.setIdentity();
  }

  StateVector state;
  ErrorStateVector error_state;
  CovarianceMatrix sqrt_covariance;  // S with P = S^T * S
  bool sqrt_covariance_is_upper = true;
  int64_t timestamp_ns = 0;
  float heading_error_rad = 3.1415927f;
  float heading_kappa = 0.f;
  // The published tilt variance is tilt_variance_scale times the factor's
  // plus tilt_extra_variance (rad^2): an uncertainty model that follows the
  // sensors' evidence writes both, the factor's alone by default.
  float tilt_variance_scale = 1.f;
  float tilt_extra_variance = 0.f;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

using PoseState = SensorPoseState<double, float>;

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_SENSOR_POSE_STATE_H_
