/*
 * Keeps one merged calibration record per calibrated sensor and passes it on whenever an update is
 * accepted. An incoming record must get past the source lock, the type check and the finite-value
 * check before its flagged parts are written and the sensor's subscribers are called, in
 * registration order. Records and subscriber lists are indexed by slot, the sensor type minus one,
 * while the two lock arrays are indexed by the type itself. No mutex guards this state.
 */
#include "motion/calibration/calibration_manager.h"

#include <utility>

#include "motion/common/logging.h"

namespace motion {
namespace calibration {
namespace {

bool IsCalibratedSensor(common::SensorType type) {
  return type >= common::kSensorTypeAccelerometer && type <= common::kSensorTypeMagnetometer;
}

// Valid only for types that pass IsCalibratedSensor; the magnetometer, type 3, gets slot 2.
int SlotOf(common::SensorType type) { return type - common::kSensorTypeAccelerometer; }

// Diagonal part of a matrix, and the rest of it.
Eigen::Matrix3f Diagonal(const Eigen::Matrix3f& m) {
  return Eigen::Matrix3f(m.diagonal().asDiagonal());
}
Eigen::Matrix3f OffDiagonal(const Eigen::Matrix3f& m) { return m - Diagonal(m); }

}  // namespace

CalibrationManager::CalibrationManager() {
  for (int i = 0; i < kNumCalibratedSensors; ++i) {
    calibrations_[i].SetSensorType(common::kSensorTypeAccelerometer + i);
  }
  for (int type = 0; type < common::kNumSensorTypes; ++type) {
    accept_next_[type] = true;
    internal_only_[type] = false;
  }
}

void CalibrationManager::SetCalibration(const common::ThreeAxisCalibrationData& c,
                                        CalibrationTypeFlags flags) {
  const common::SensorType type = c.sensor_type();
  // The lock arrays are read before the type check further down, so the index needs its own range
  // test here.
  const bool indexable = type >= 0 && type < common::kNumSensorTypes;
  if (indexable && internal_only_[type] && !accept_next_[type] &&
      c.source() != common::kCalSourceInternal) {
    return;
  }
  if (!IsCalibratedSensor(type)) {
    KM_LOG(ERROR) << "[CalibrationManager]: Unknown sensor_type used in SetCalibration.";
    return;
  }
  // A non-finite value would reach every calibrated sample and the filter
  // state through the subscribers; such a record is refused whole.
  const bool scale_or_cross = HasFlag(flags, SCALE_FACTOR) || HasFlag(flags, CROSS_AXIS);
  if ((HasFlag(flags, BIAS) && !c.bias().allFinite()) ||
      (scale_or_cross && !c.scale_matrix().allFinite()) ||
      (HasFlag(flags, ROTATION) && !c.rotation().coeffs().allFinite())) {
    KM_LOG(ERROR) << "[CalibrationManager]: Refused a calibration with a non-finite value for "
                  << common::SensorTypeName(type) << ".";
    return;
  }
  // Cleared only after the checks, so a refused record does not use up the one acceptance a locked
  // sensor grants to outside sources.
  accept_next_[type] = false;

  common::ThreeAxisCalibrationData& record = calibrations_[SlotOf(type)];
  record.SetQuality(c.quality());
  if (HasFlag(flags, BIAS)) record.SetBias(c.bias(), c.source(), c.bias_timestamp_ns());

  const bool scale = HasFlag(flags, SCALE_FACTOR);
  const bool cross_axis = HasFlag(flags, CROSS_AXIS);
  if (scale || cross_axis) {
    const Eigen::Matrix3f& old_matrix = record.scale_matrix();
    const Eigen::Matrix3f& new_matrix = c.scale_matrix();
    // With SCALE_FACTOR alone, an old diagonal of 1 and cross term of 0.01 meeting a new diagonal
    // of 1.02 give 1.02 with the 0.01 kept. The sum is a matrix of its own, complete before the
    // record it reads from is overwritten.
    const Eigen::Matrix3f merged =
        (scale ? Diagonal(new_matrix) : Diagonal(old_matrix)) +
        (cross_axis ? OffDiagonal(new_matrix) : OffDiagonal(old_matrix));
    record.SetScaleMatrix(merged, c.source(), c.scale_timestamp_ns());
  }
  if (HasFlag(flags, ROTATION)) {
    record.SetRotationMatrix(c.GetRotationMatrix(), c.source(), c.rotation_timestamp_ns());
  }

  // Runs even when the flags selected nothing and only the quality was written. A callback must
  // not add a subscriber for the same type from here, as that can invalidate the loop.
  for (const auto& subscriber : subscribers_[SlotOf(type)]) subscriber(record);
}

const common::ThreeAxisCalibrationData& CalibrationManager::DefaultCalibration() {
  KM_LOG(ERROR) << "[CalibrationManager]: Sensor Type specified or not "
                << "found. Returning default calibration data structure.";
  static const common::ThreeAxisCalibrationData kDefaultRecord;
  return kDefaultRecord;
}

bool CalibrationManager::AddCalibrationSubscriber(common::SensorType type,
                                                  common::CalibrationCallback callback) {
  if (!callback) {
    KM_LOG(ERROR) << "[CalibrationManager]: Tried to register an empty callback "
                  << "with the calibration manager.";
    return false;
  }
  if (!IsCalibratedSensor(type)) {
    KM_LOG(ERROR) << "[CalibrationManager]: Tried to register a callback "
                  << "for an invalid sensor type.";
    return false;
  }
  subscribers_[SlotOf(type)].push_back(std::move(callback));
  return true;
}

void CalibrationManager::SetInternalOnly(common::SensorType type, bool value) {
  if (type < 0 || type >= common::kNumSensorTypes) {
    KM_LOG(ERROR) << ": array index out of range: " << type << ". Min is 0, max is "
                  << common::kNumSensorTypes - 1;
    return;
  }
  // accept_next_ is left alone: a sensor that has already taken a calibration is locked at once,
  // one that has not still takes its first from any source.
  internal_only_[type] = value;
}

}  // namespace calibration
}  // namespace motion
