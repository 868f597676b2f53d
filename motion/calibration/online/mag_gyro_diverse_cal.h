// Magnetometer calibration from sphere fits and, in always-run mode, from a
// gyroscope-aided bias estimate; a strong lasting disturbance withdraws the
// confidence in the current bias.
#ifndef MOTION_CALIBRATION_ONLINE_MAG_GYRO_DIVERSE_CAL_H_
#define MOTION_CALIBRATION_ONLINE_MAG_GYRO_DIVERSE_CAL_H_

#include "motion/calibration/online/gyro_aided_bias_estimator.h"
#include "motion/calibration/online/mag_anomaly_detector.h"
#include "motion/calibration/online/mag_gyro_pairer.h"
#include "motion/calibration/online/sphere_fit_mag_cal.h"
#include "motion/calibration/online_calibration.h"

namespace online_calibration {

// Parameters of MagGyroDiverseCal for a preset selector; false, writing
// nothing, when an output is missing. In-situ calibration uses selector 1.
bool GetMagGyroDiverseCalPreset(int selector, GyroAidedBiasParameters* estimator,
                                SphereFitParameters* sphere_fit, DiversityParameters* diversity,
                                MagAnomalyParameters* anomaly);

class MagGyroDiverseCal : public OnlineCalibration<CalibrationDataThreeAxis> {
 public:
  // Quality values of a final (or sphere-fit) and a preliminary estimate,
  // and of a withdrawn calibration.
  static constexpr float kFinalQuality = 5.0f;
  static constexpr float kPreliminaryQuality = 10.0f;
  static constexpr float kDegradedQuality = 1000.0f;

  MagGyroDiverseCal(const GyroAidedBiasParameters& estimator, const SphereFitParameters& sphere_fit,
                    const DiversityParameters& diversity, const MagAnomalyParameters& anomaly);

  // Gyroscope samples feed the gyroscope-aided path, magnetometer samples
  // the sphere fit, the gyroscope-aided path and the anomaly check,
  // temperature samples set the temperature of later results.
  CalibrationUpdateFlags SetMeasurement(const SensorData& sample) override;
  // Takes a magnetometer record as the current one, with unknown quality;
  // its offset becomes the reference of the anomaly check and the
  // estimator's bias.
  bool SetInitialCalibration(const CalibrationDataThreeAxis& calibration) override;
  uint8_t GetSensorType() const override { return 3; }

  // The gyroscope-aided path runs only in always-run mode.
  void set_always_run(bool always_run) { always_run_ = always_run; }
  bool always_run() const { return always_run_; }

  const GyroAidedBiasEstimator& estimator() const { return estimator_; }
  const SphereFitMagCal& sphere_fit() const { return sphere_fit_; }
  SphereFitMagCal* mutable_sphere_fit() { return &sphere_fit_; }

 private:
  void Publish(const float bias[3], int64_t t_ns, float quality);
  void Degrade();
  void GyroAidedPath(const SensorData& sample);

  MagGyroPairer pairer_;
  MagAnomalyDetector anomaly_detector_;
  GyroAidedBiasEstimator estimator_;
  SphereFitMagCal sphere_fit_;
  bool always_run_ = false;
};

}  // namespace online_calibration

#endif  // MOTION_CALIBRATION_ONLINE_MAG_GYRO_DIVERSE_CAL_H_
