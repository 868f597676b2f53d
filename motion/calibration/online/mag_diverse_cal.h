// Magnetometer calibration from sphere fits over batches of diverse samples.
#ifndef MOTION_CALIBRATION_ONLINE_MAG_DIVERSE_CAL_H_
#define MOTION_CALIBRATION_ONLINE_MAG_DIVERSE_CAL_H_

#include "motion/calibration/online/sphere_fit_mag_cal.h"
#include "motion/calibration/online_calibration.h"

namespace online_calibration {

class MagDiverseCal : public OnlineCalibration<CalibrationDataThreeAxis> {
 public:
  // Quality value and level of an accepted sphere fit.
  static constexpr float kFitQuality = 5.0f;
  static constexpr uint8_t kFitQualityLevel = 4;

  MagDiverseCal(const SphereFitParameters& sphere_fit, const DiversityParameters& diversity);

  // Temperature samples set the temperature of later results; magnetometer
  // samples feed the sphere fit, whose accepted centre becomes the offset.
  CalibrationUpdateFlags SetMeasurement(const SensorData& sample) override;
  // Takes a magnetometer record as the current one, with unknown quality,
  // and restarts the batch.
  bool SetInitialCalibration(const CalibrationDataThreeAxis& calibration) override;
  uint8_t GetSensorType() const override { return 3; }

  const SphereFitMagCal& sphere_fit() const { return sphere_fit_; }
  SphereFitMagCal* mutable_sphere_fit() { return &sphere_fit_; }

 private:
  SphereFitMagCal sphere_fit_;
};

}  // namespace online_calibration

#endif  // MOTION_CALIBRATION_ONLINE_MAG_DIVERSE_CAL_H_
