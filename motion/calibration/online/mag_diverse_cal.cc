/*
 * Turns magnetometer and temperature samples into a calibration record. Each accepted sphere fit
 * is copied into cal_data_ with the time of its sample and the last temperature seen, and the
 * flags in new_update_ tell the caller what changed.
 */
#include "motion/calibration/online/mag_diverse_cal.h"

namespace online_calibration {

MagDiverseCal::MagDiverseCal(const SphereFitParameters& sphere_fit,
                             const DiversityParameters& diversity) {
  sphere_fit_.Initialize(sphere_fit, diversity);
  ResetCalibration();
}

CalibrationUpdateFlags MagDiverseCal::SetMeasurement(const SensorData& sample) {
  if (sample.type == 4) {
    temperature_c_ = sample.data[0];
  } else if (sample.type == 3) {
    const uint64_t t_us = static_cast<uint64_t>(sample.timestamp_ns) / 1000u;
    if (sphere_fit_.Update(t_us, sample.data)) {
      for (int i = 0; i < 3; ++i) cal_data_.offset[i] = sphere_fit_.GetBias()[i];
      cal_data_.quality_value = kFitQuality;
      cal_data_.quality_level = kFitQualityLevel;
      cal_data_.offset_temperature_c = temperature_c_;
      cal_data_.update_time_ns = sample.timestamp_ns;
      new_update_ = OFFSET;
      // OFFSET is assigned first and the soft-iron flags are added to it; in the other order the
      // assignment would erase them.
      if (sphere_fit_.estimates_soft_iron()) {
        new_update_ = new_update_ | StoreSoftIron(sphere_fit_.soft_iron(), &cal_data_);
      }
    }
  }
  return new_update_;
}

bool MagDiverseCal::SetInitialCalibration(const CalibrationDataThreeAxis& calibration) {
  if (calibration.sensor_type != 3) return false;
  sphere_fit_.Seed(calibration.offset, SoftIronOf(calibration));
  cal_data_ = calibration;
  // The copied record brings its own quality, so this must follow the copy: -1 marks it as unknown
  // until a fit is accepted.
  cal_data_.quality_value = -1.0f;
  cal_data_.quality_level = 0;
  return true;
}

}  // namespace online_calibration
