// When the filter fuses a magnetometer sample: the anomaly score's
// hysteresis, the disturbance test against the reference field, the gate
// that tells an Earth-like field after a lock-out, and the refusal timer
// of the lock-out and its recovery. The measurement maths is the
// magnetometer models'; the filter applies what this lets through.
#ifndef MOTION_ESTIMATOR_FILTER_MAGNETOMETER_CONTROL_H_
#define MOTION_ESTIMATOR_FILTER_MAGNETOMETER_CONTROL_H_

#include <Eigen/Core>
#include <cstdint>

#include "motion/common/sensor_pose_state.h"
#include "motion/common/state_blocks.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/estimator/motion_adaptation.h"
#include "motion/measurements/magnetometer_measurement_model.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace estimator {

class MagnetometerControl {
 public:
  // The parameters are the filter's, which outlives this object.
  MagnetometerControl(const proto::FilterParameters& parameters,
                      const proto::OutlierRecoveryParameters& field_gate)
      : parameters_(parameters), limits_(parameters.mag_disturbance), field_gate_(field_gate) {}

  // The anomaly score of the sample stream: fusion stops above the enter
  // threshold and resumes below the exit threshold.
  void SetAnomalyScore(float score);
  bool updates_enabled() const { return updates_enabled_; }

  // Disturbance test (off unless a limit is configured).
  bool HasDisturbanceTest() const {
    return limits_.max_norm_deviation_ut > 0.f || limits_.max_dip_deviation_rad > 0.f;
  }
  // Brings the test's kept reference up to `field`, the reference field.
  void RefreshReference(const measurements::MagnetometerMeasurementModel& field) {
    if (field.field_version() == reference_version_) return;
    reference_version_ = field.field_version();
    disturbance_.Refresh(field.field_world());
  }
  // Whether `field` (of length `norm`) disagrees with the kept reference
  // of length `reference_norm_ut`, seen from the attitude of `state`.
  bool IsDisturbed(const Eigen::Vector3f& field, float norm, const common::PoseState::StateVector& state,
                   float reference_norm_ut) {
    if (!HasDisturbanceTest()) return false;
    // The estimated vertical in the sensor frame.
    constexpr int a = common::state_block::kAttitude.index;
    const Eigen::Vector3f up =
        VerticalInSensorFrame(state[a + common::state_block::kQx], state[a + common::state_block::kQy],
                              state[a + common::state_block::kQz], state[a + common::state_block::kQw])
            .cast<float>();
    return disturbance_.DisturbedAgainstKept(limits_, field, norm, up, reference_norm_ut);
  }

  // Earth-field gate of the outlier recovery (off unless configured).
  bool field_gate_enabled() const { return field_gate_.enabled(); }
  // Turns the gate's window with the bias-corrected rate.
  void Rotate(const Eigen::Vector3f& rate_rps, int64_t timestamp_ns) {
    if (field_gate_.enabled()) field_gate_.Rotate(rate_rps, timestamp_ns);
  }
  // Feeds a sample `field` (of length `norm`) with the vertical `up` from
  // the accelerometer; with `log`, the verdict of a window that ends.
  void FeedFieldGate(const Eigen::Vector3f& field, float norm, const Eigen::Vector3f& up,
                     float reference_norm_ut, int64_t timestamp_ns,
                     debug::DebugMatrixLoggerInterface* log) {
    float reference_dip = 0.f;
    if (!disturbance_.reference_dip(&reference_dip)) return;
    const bool ended =
        field_gate_.AddField(field, norm, up, reference_norm_ut, reference_dip, timestamp_ns);
    if (log && ended) LogFieldGate(timestamp_ns, log);
  }
  // Whether a lock-out must hold although the refusals lasted long enough:
  // with the gate on, the field may be a magnet carried with the device
  // until it looks like the Earth's.
  bool LockOutHolds() { return field_gate_.enabled() && !field_gate_.open(); }

  RefusalTimer& refusal() { return refusal_; }
  // The latest field taken towards an update (after the delay), which a
  // re-acquisition of the heading reads.
  void set_last_field(const Eigen::Vector3f& field) { last_field_ = field; }
  const Eigen::Vector3f& last_field() const { return last_field_; }
  // Restarts the gate (with the low-passed gravity).
  void RestartFieldGate() { field_gate_.Reset(); }

 private:
  void LogFieldGate(int64_t timestamp_ns, debug::DebugMatrixLoggerInterface* log);

  const proto::FilterParameters& parameters_;
  // The disturbance test's limits, read on every sample (a copy of the
  // parameters').
  const proto::MagneticDisturbanceParameters limits_;
  bool anomaly_active_ = false;
  bool updates_enabled_ = true;
  // The reference field's dip and the disturbance test's bounds, kept
  // between samples, as of the reference's field_version().
  MagneticDisturbanceTest disturbance_;
  uint32_t reference_version_ = 0;
  RefusalTimer refusal_;
  Eigen::Vector3f last_field_ = Eigen::Vector3f::Zero();
  // Last: its window buffers are large.
  EarthFieldGate field_gate_;
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_FILTER_MAGNETOMETER_CONTROL_H_
