// Watches the magnetometer for a strong, lasting disturbance around the
// current bias.
#ifndef MOTION_CALIBRATION_ONLINE_MAG_ANOMALY_DETECTOR_H_
#define MOTION_CALIBRATION_ONLINE_MAG_ANOMALY_DETECTOR_H_

#include <Eigen/Core>
#include <cstdint>

namespace online_calibration {

struct MagAnomalyParameters {
  float threshold_sq = 0.f;  // uT^2 around the reference bias
  int64_t min_anomaly_ns = 0;
  int64_t report_after_ns = 0;
  int64_t hold_ns = 0;
};

class MagAnomalyDetector {
 public:
  enum Result : int { kNone = 0, kEnded = 1, kLasting = 2 };

  explicit MagAnomalyDetector(const MagAnomalyParameters& parameters = MagAnomalyParameters())
      : parameters_(parameters) {}

  // kLasting once when the field has stayed outside the threshold for longer
  // than report_after_ns; kEnded hold_ns after an anomaly that lasted more
  // than min_anomaly_ns has ended.
  Result Check(int64_t t, const Eigen::Vector3f& m);
  // A new bias: the reference moves and any current anomaly is forgotten.
  void SetReferenceBias(const Eigen::Vector3f& bias);
  // Moves the reference only.
  void set_reference_bias(const Eigen::Vector3f& bias) { reference_bias_ = bias; }
  void ClearAnomaly();

  const Eigen::Vector3f& reference_bias() const { return reference_bias_; }
  bool in_anomaly() const { return in_anomaly_; }
  bool holding() const { return holding_; }

 private:
  MagAnomalyParameters parameters_;
  bool in_anomaly_ = false;
  bool reported_ = false;
  int64_t anomaly_start_ns_ = 0;
  bool holding_ = false;
  int64_t hold_start_ns_ = 0;
  Eigen::Vector3f reference_bias_ = Eigen::Vector3f::Zero();
};

}  // namespace online_calibration

#endif  // MOTION_CALIBRATION_ONLINE_MAG_ANOMALY_DETECTOR_H_
