/*
 * Merges two sources of the magnetometer offset into one record. A magnetometer sample goes first
 * to the sphere fit, then through the pairer to the gyroscope-aided estimator, and last to the
 * anomaly detector. Both sources write through Publish, which also moves the detector's reference,
 * so the check that follows measures against the newest offset. A detector report can lead to
 * Degrade, which makes both sources collect afresh. Lower quality values mean more confidence,
 * except -1, which means unknown.
 */
#include "motion/calibration/online/mag_gyro_diverse_cal.h"

namespace online_calibration {
namespace {

Eigen::Vector3f Values(const SensorData& s) { return Eigen::Vector3f(s.data[0], s.data[1], s.data[2]); }

}  // namespace

// The point distances scale with the field: at 48 uT selector 1 asks for 13 points at least 0.45 *
// 48 = 21.6 uT apart, other selectors for 15 points 0.35 * 48 = 16.8 uT apart. The anomaly
// threshold is a square, so 160000 means 400 uT.
bool GetMagGyroDiverseCalPreset(int selector, GyroAidedBiasParameters* estimator,
                                SphereFitParameters* sphere_fit, DiversityParameters* diversity,
                                MagAnomalyParameters* anomaly) {
  if (estimator == nullptr || sphere_fit == nullptr || diversity == nullptr ||
      anomaly == nullptr) {
    return false;
  }
  *estimator = {1500000000, 420000000000, 0.00005f, 0.0008f, 0.5f, 15.0f, 2000.0f};
  *sphere_fit = SphereFitParameters();
  sphere_fit->min_batch_window_us = 3000000u;
  *diversity = selector == 1 ? DiversityParameters{5.0f, 10.0f, 48.0f, 0.45f, 2.552f, 13, 1}
                             : DiversityParameters{5.0f, 8.0f, 48.0f, 0.35f, 2.5f, 15, 1};
  *anomaly = {160000.0f, 200000000, 10000000000, 5000000000};
  return true;
}

MagGyroDiverseCal::MagGyroDiverseCal(const GyroAidedBiasParameters& estimator,
                                     const SphereFitParameters& sphere_fit,
                                     const DiversityParameters& diversity,
                                     const MagAnomalyParameters& anomaly)
    : anomaly_detector_(anomaly) {
  sphere_fit_.Initialize(sphere_fit, diversity);
  estimator_.Initialize(estimator);
  ResetCalibration();
}

CalibrationUpdateFlags MagGyroDiverseCal::SetMeasurement(const SensorData& sample) {
  switch (sample.type) {
    case 2:
      GyroAidedPath(sample);
      break;
    case 4:
      temperature_c_ = sample.data[0];
      break;
    case 3: {
      const uint64_t t_us = static_cast<uint64_t>(sample.timestamp_ns) / 1000u;
      if (sphere_fit_.Update(t_us, sample.data)) {
        Publish(sphere_fit_.GetBias(), sample.timestamp_ns, kFinalQuality);
        if (sphere_fit_.estimates_soft_iron()) {
          new_update_ = new_update_ | StoreSoftIron(sphere_fit_.soft_iron(), &cal_data_);
        }
      }
      GyroAidedPath(sample);
      const MagAnomalyDetector::Result a = anomaly_detector_.Check(sample.timestamp_ns, Values(sample));
      // Withdraws a final (5), preliminary (10) or unknown (-1) calibration, whether the anomaly
      // lasts or has ended. One already degraded to 1000 fails the test and is not degraded again.
      if (a != MagAnomalyDetector::kNone && cal_data_.quality_value <= kPreliminaryQuality) {
        Degrade();
      }
      break;
    }
    default:
      break;
  }
  return new_update_;
}

void MagGyroDiverseCal::GyroAidedPath(const SensorData& sample) {
  if (!always_run_) return;
  pairer_.Add(sample);
  auto& pairs = pairer_.pairs();
  if (!pairs.empty()) {
    // At most one pair is used per call; others wait in the queue for the next sample. The pair is
    // copied because pop_front removes the element.
    const SensorDataPair pair = pairs.front();
    pairs.pop_front();
    const uint8_t r = estimator_.Update(pair.first.timestamp_ns, Values(pair.first),
                                        Values(pair.second));
    const Eigen::Vector3f& bias = estimator_.bias();
    // Beside a continuous sphere fit the gyroscope-aided estimate only
    // bridges the time without a current fit (the start, a change of the
    // offset), with its final results: its preliminary ones are a few uT off.
    const bool bridging = !sphere_fit_.continuous() || !sphere_fit_.continuous_fit().current();
    if ((r & kGyroAidedFinal) && bridging) {
      Publish(bias.data(), pair.first.timestamp_ns, kFinalQuality);
    }
    // A preliminary bias may replace a preliminary (10), degraded (1000) or unknown (-1) one, but
    // not a final one at 5.
    if ((r & kGyroAidedPreliminary) && !sphere_fit_.continuous() &&
        (cal_data_.quality_value >= kPreliminaryQuality || cal_data_.quality_value == -1.0f)) {
      Publish(bias.data(), pair.first.timestamp_ns, kPreliminaryQuality);
    }
  }
  if (sample.type == 2) estimator_.CheckGyro(sample.timestamp_ns, Values(sample));
}

// Overwrites new_update_ instead of adding to it, so a caller with soft-iron flags must add them
// after this call.
void MagGyroDiverseCal::Publish(const float bias[3], int64_t t_ns, float quality) {
  for (int i = 0; i < 3; ++i) cal_data_.offset[i] = bias[i];
  cal_data_.update_time_ns = t_ns;
  cal_data_.offset_temperature_c = temperature_c_;
  cal_data_.quality_value = quality;
  anomaly_detector_.SetReferenceBias(Eigen::Vector3f(bias[0], bias[1], bias[2]));
  if (quality == kFinalQuality) {
    cal_data_.quality_level = 4;
  } else if (quality == kPreliminaryQuality) {
    cal_data_.quality_level = 2;
  }
  new_update_ = OFFSET;
}

// The offset stays in the record; only its quality falls. At 1000 it also lets the next
// preliminary estimate through in GyroAidedPath.
void MagGyroDiverseCal::Degrade() {
  new_update_ = QUALITY;
  cal_data_.quality_value = kDegradedQuality;
  cal_data_.quality_level = 1;
  estimator_.FullReset();
  sphere_fit_.Reset();
  pairer_.Clear();
}

bool MagGyroDiverseCal::SetInitialCalibration(const CalibrationDataThreeAxis& calibration) {
  if (calibration.sensor_type != 3) return false;
  cal_data_ = calibration;
  cal_data_.quality_value = -1.0f;
  cal_data_.quality_level = 0;
  sphere_fit_.Seed(calibration.offset, SoftIronOf(calibration));
  const Eigen::Vector3f offset(calibration.offset[0], calibration.offset[1], calibration.offset[2]);
  // Moves the reference alone: unlike SetReferenceBias in Publish, it leaves a current anomaly
  // running.
  anomaly_detector_.set_reference_bias(offset);
  estimator_.set_bias(offset);
  return true;
}

}  // namespace online_calibration
