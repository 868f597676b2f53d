// A three-axis measurement as the filter update consumes it.
#ifndef MOTION_COMMON_FILTER_MEASUREMENT_H_
#define MOTION_COMMON_FILTER_MEASUREMENT_H_

#include <Eigen/Core>
#include <cstdint>

namespace motion {
namespace common {

struct FilterMeasurement {
  // Sets the value and keeps `norm` in step with it.
  void SetValue(const Eigen::Vector3f& v) {
    value = v;
    norm = v.norm();
  }

  Eigen::Vector3f value = Eigen::Vector3f::Zero();
  Eigen::Matrix3f covariance = Eigen::Matrix3f::Identity();      // only the diagonal is used
  Eigen::Matrix3f nis_covariance = Eigen::Matrix3f::Identity();  // only the diagonal is used
  int64_t timestamp_ns = 0;
  int32_t size = 3;
  float norm = 0.f;
  bool use_nis_covariance = false;
};

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_FILTER_MEASUREMENT_H_
