// Builds and wires the estimation blocks from one configuration and is the
// single entry point for samples: checks, saturation guard, in-situ
// calibration, gyroscope rate gate, synchronizer, calibration on the way
// out, and the filter.
#ifndef MOTION_ESTIMATOR_ONLINE_ESTIMATOR_H_
#define MOTION_ESTIMATOR_ONLINE_ESTIMATOR_H_

#include <memory>
#include <optional>
#include <vector>

#include "motion/calibration/calibration_manager.h"
#include "motion/calibration/insitu_batch_cal.h"
#include "motion/common/sample_rate_estimator.h"
#include "motion/common/sensor_saturation_handler.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/estimator/attitude_history.h"
#include "motion/estimator/inertial_navigation_filter.h"
#include "motion/estimator/measurement_synchronizer.h"
#include "motion/estimator/online_estimator_interface.h"
#include "motion/estimator/stream_clocks.h"

namespace motion {
namespace estimator {

namespace health {
class EstimatorHealthLoggerInterface;
}  // namespace health

class OnlineEstimator : public OnlineEstimatorInterface {
 public:
  // A null factory means the default one.
  OnlineEstimator(const proto::InertialEstimatorConfiguration& configuration,
                  std::unique_ptr<InertialNavigationFilterFactory> factory,
                  debug::DebugMatrixLoggerInterface* debug_logger,
                  health::EstimatorHealthLoggerInterface* health_logger);
  ~OnlineEstimator() override;

  static std::unique_ptr<OnlineEstimatorInterface> Create(
      const proto::InertialEstimatorConfiguration& configuration,
      std::unique_ptr<InertialNavigationFilterFactory> factory,
      debug::DebugMatrixLoggerInterface* debug_logger,
      health::EstimatorHealthLoggerInterface* health_logger);

  void Reset() override;
  void ResetFromProto(const proto::InertialEstimatorConfiguration& configuration) override;
  bool ConfigureMetadata(const InertialTraceMetadataProto& metadata) override;
  bool RegisterCalibrationNotificationSubscriber(common::CalibrationCallback callback) override;
  void RegisterFilterReInitCallback(common::FilterReInitCallback callback) override;
  void RegisterPoseRateCallback(common::PoseRateCallback callback) override;
  bool SetCalibration(const common::ThreeAxisCalibrationData& calibration,
                      CalibrationTypeFlagsValue flags) override;
  void Set1AxisMeasurement(const Sensor1Axis& sample) override;
  bool Set3AxisMeasurement(const common::Sensor3Axis& sample) override;
  uint64_t discarded_samples() const override;
  void SetMagAnomalyScore(float score) override;
  const common::PoseState& GetLatestState() const override;
  void GetLatestPublishedPose(common::PublishedPose* pose) const override;

  // Read access for diagnostics and tests.
  const InertialNavigationFilter& filter() const { return *filter_; }
  const calibration::CalibrationManager& calibration_manager() const {
    return *calibration_manager_;
  }

 private:
  // Takes the synchronizer's outputs to the filter.
  struct FilterInputs;

  void LinkBlocks();
  // `sample` of type kType (1, 2 or 3, as the synchronizer hands them out)
  // with the calibration state of its type, and its values after the
  // calibration of its sensor when that state asks for it (else its raw
  // values).
  template <common::SensorType kType>
  common::Sensor3Axis Calibrate(const common::Sensor3Axis& sample) const;
  // The values alone.
  template <common::SensorType kType>
  Eigen::Vector3f CalibratedData(const common::Sensor3Axis& sample) const;
  // Hands the health logger `sample` with the calibrated values and state.
  void LogCalibrated(const common::Sensor3Axis& sample, const Eigen::Vector3f& data,
                     uint32_t state) const;
  bool OnImuPair(const common::Sensor3Axis& accel, const common::Sensor3Axis& gyro);
  // A magnetometer sample, calibrated, to the filter; one older than the
  // state (handed out late by the synchronizer) waits to be handed over by
  // HandOutLateMagnetometer.
  void OnMagnetometer(const common::Sensor3Axis& mag);
  // After a new state: the oldest waiting late magnetometer sample (two
  // while many wait), carried over the attitude change since its time onto
  // the state time, to the filter, so that a batch reaches the filter at
  // the pace it was sampled.
  void HandOutLateMagnetometer();
  // Set3AxisMeasurement past its refusals, with the sample on its stream's
  // clock.
  bool TakeSample(const common::Sensor3Axis& sample);
  // Hands an accepted raw sample to the in-situ calibrator and the health
  // logger, out of the usual path.
  [[gnu::noinline]] void ObserveRaw(const common::Sensor3Axis& sample);
  void OnSaturation(common::SensorType type);

  std::unique_ptr<InertialNavigationFilterFactory> filter_factory_;
  std::unique_ptr<InertialNavigationFilter> filter_;
  std::unique_ptr<MeasurementSynchronizer> synchronizer_;
  std::unique_ptr<calibration::CalibrationManager> calibration_manager_;
  std::vector<common::CalibrationCallback> calibration_subscribers_;
  std::unique_ptr<calibration::InSituCalibrationInterface> insitu_calibrator_;
  // False while the in-situ calibrator is the inert one, which takes no
  // samples.
  bool insitu_active_ = false;
  // Either the in-situ calibrator or the health logger takes raw samples.
  bool raw_observed_ = false;
  uint32_t calibration_state_by_type_[common::kNumSensorTypes];
  // Per type: whether its state asks for the calibration of its sensor,
  // decided with the states in ResetFromProto.
  bool calibrate_by_type_[common::kNumSensorTypes];
  std::optional<proto::SaturationThresholds> saturation_thresholds_;
  std::unique_ptr<common::SensorSaturationHandler> saturation_handler_;
  // Per type: a sample below it in magnitude on every axis is plausible and
  // not saturated (the smaller of the two limits), so that such a sample
  // passes both with one test. Decided in ResetFromProto.
  float usable_below_[common::kNumSensorTypes];
  debug::DebugMatrixLoggerInterface* debug_logger_;
  health::EstimatorHealthLoggerInterface* health_logger_;
  std::unique_ptr<common::SampleRateEstimator> pose_rate_estimator_;
  std::unique_ptr<common::SampleRateEstimator> gyro_rate_estimator_;
  common::Sensor3Axis held_gyro_sample_;
  // Samples Set3AxisMeasurement refused before the synchronizer.
  uint64_t discarded_ = 0;
  // Clock jumps of single streams (clock_jump_s of the synchronizer's
  // configuration); off by default.
  StreamClocks stream_clocks_;
  // Whether such a jump is a time gap of the filter (clock_jump_time_gap).
  bool clock_jump_time_gap_ = false;
  // While late magnetometer samples are taken (max_late_s): the recent
  // attitudes, and the late samples (calibrated) waiting for a state; null
  // otherwise.
  struct LateMagnetometer {
    AttitudeHistory attitudes;
    common::FixedRingQueue<common::Sensor3Axis, AttitudeHistory::kCapacity> waiting;
  };
  std::unique_ptr<LateMagnetometer> late_mag_;
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_ONLINE_ESTIMATOR_H_
