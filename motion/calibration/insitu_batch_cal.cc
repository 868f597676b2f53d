/*
 * Feeds raw sensor samples to up to three calibration algorithms, one slot per sensor type, and
 * turns their results into records for the registered callbacks. Samples and temperatures are
 * repacked into one common form and offered to every filled slot; an algorithm that reports an
 * update has its calibration converted and sent out within the same call. A known calibration can
 * be seeded into a slot and is announced the same way. Setup clears both slots and callbacks, so
 * callbacks have to be registered after it.
 */
#include "motion/calibration/insitu_batch_cal.h"

#include <cmath>
#include <utility>

#include "motion/calibration/calibration_conversion.h"
#include "motion/calibration/online/mag_diverse_cal.h"
#include "motion/calibration/online/mag_gyro_diverse_cal.h"
#include "motion/common/logging.h"

namespace motion {
namespace calibration {
namespace {

using online_calibration::CalibrationUpdateFlags;

bool IsSlotType(int type) {
  return type >= common::kSensorTypeAccelerometer && type <= common::kSensorTypeMagnetometer;
}

// Valid only for a type that passed IsSlotType: type 3, the magnetometer, gives slot 2, while type
// 0 would give -1 and index outside the array.
int SlotOf(int type) { return type - common::kSensorTypeAccelerometer; }

// Magnetometer algorithm numbers of the settings and the preset selector
// each is built with.
constexpr uint32_t kMagDiverseCal = 1;
constexpr uint32_t kMagGyroDiverseCal = 3;
constexpr int kMagDiverseCalPreset = 3;
constexpr int kMagGyroDiverseCalPreset = 1;

constexpr char kPresetError[] =
    "[InSituBatchCal]: Error getting preset magnetometer calibration parameters.";

// The fit parameters of `c`: its positive fields, else the built-in values.
online_calibration::ContinuousFitParameters ContinuousParameters(
    const proto::ContinuousMagnetometerFit& c) {
  online_calibration::ContinuousFitParameters p;
  auto take = [](float value, float* field) {
    // Zero, negative and NaN values fail the first test and infinity the second, so a field left
    // at zero keeps its built-in value and none can be set to zero this way.
    if (value > 0.f && std::isfinite(value)) *field = value;
  };
  take(c.min_point_spacing_ut, &p.min_point_spacing_ut);
  take(c.refresh_s, &p.point_refresh_s);
  take(c.max_point_age_s, &p.max_point_age_s);
  if (c.min_points > 0) p.min_points = c.min_points;
  take(c.min_coverage, &p.min_coverage);
  take(c.max_residual_ut, &p.max_residual_ut);
  take(c.max_centre_stddev_ut, &p.max_centre_stddev_ut);
  // Copied as it is, since a bool has no unset value to tell apart: false switches soft iron off
  // whatever the built-in value is.
  p.soft_iron = c.soft_iron;
  take(c.min_soft_iron_coverage, &p.min_soft_iron_coverage);
  take(c.max_soft_iron_deviation, &p.max_soft_iron_deviation);
  take(c.change_residual_ut, &p.change_residual_ut);
  take(c.change_duration_s, &p.change_duration_s);
  take(c.min_publish_interval_s, &p.min_publish_interval_s);
  take(c.min_publish_change_ut, &p.min_publish_change_ut);
  return p;
}

}  // namespace

InSituBatchCal::InSituBatchCal(const proto::InSituCalibrationConfiguration& settings,
                               debug::DebugMatrixLoggerInterface* debug_logger)
    : debug_logger_(debug_logger) {
  Initialize(settings);
}

void InSituBatchCal::Initialize(const proto::InSituCalibrationConfiguration& settings) {
  // Clearing comes before any early return below, so a failed preset or an unknown algorithm
  // number leaves no algorithm from earlier settings running.
  for (auto& algorithm : algorithms_) algorithm.reset();
  update_callbacks_.clear();
  switch (settings.magnetometer_algorithm) {
    case kMagDiverseCal: {
      online_calibration::SphereFitParameters sphere_fit;
      online_calibration::DiversityParameters diversity;
      if (!online_calibration::GetMagDiverseCalPreset(kMagDiverseCalPreset, &sphere_fit,
                                                      &diversity)) {
        KM_LOG(ERROR) << kPresetError;
        return;
      }
      auto algorithm = std::make_unique<online_calibration::MagDiverseCal>(sphere_fit, diversity);
      // Done while the concrete type is still at hand: SetAlgorithm takes over the pointer as the
      // general Algorithm type, and the local one is null after the move.
      if (settings.has_continuous_fit) {
        algorithm->mutable_sphere_fit()->EnableContinuousFit(
            ContinuousParameters(settings.continuous_fit));
      }
      SetAlgorithm(std::move(algorithm));
      break;
    }
    case kMagGyroDiverseCal: {
      online_calibration::GyroAidedBiasParameters estimator;
      online_calibration::SphereFitParameters sphere_fit;
      online_calibration::DiversityParameters diversity;
      online_calibration::MagAnomalyParameters anomaly;
      if (!online_calibration::GetMagGyroDiverseCalPreset(kMagGyroDiverseCalPreset, &estimator,
                                                          &sphere_fit, &diversity, &anomaly)) {
        KM_LOG(ERROR) << kPresetError;
        return;
      }
      auto algorithm = std::make_unique<online_calibration::MagGyroDiverseCal>(
          estimator, sphere_fit, diversity, anomaly);
      algorithm->set_always_run(true);
      if (settings.has_continuous_fit) {
        algorithm->mutable_sphere_fit()->EnableContinuousFit(
            ContinuousParameters(settings.continuous_fit));
      }
      SetAlgorithm(std::move(algorithm));
      break;
    }
    default:
      KM_LOG(ERROR) << "[InSituBatchCal]: Tried to initialize with an unknown magnetometer "
                       "algorithm type.";
      break;
  }
}

bool InSituBatchCal::SetAlgorithm(std::unique_ptr<Algorithm> algorithm) {
  if (algorithm == nullptr || !IsSlotType(algorithm->GetSensorType())) return false;
  // The slot is worked out before the move, because the sensor type can't be read through the
  // pointer afterwards.
  const int slot = SlotOf(algorithm->GetSensorType());
  algorithms_[slot] = std::move(algorithm);
  return true;
}

const InSituBatchCal::Algorithm* InSituBatchCal::algorithm(common::SensorType type) const {
  // The slot keeps ownership, so the pointer is good only until SetAlgorithm replaces that slot or
  // Initialize empties it.
  return IsSlotType(type) ? algorithms_[SlotOf(type)].get() : nullptr;
}

void InSituBatchCal::SetMeasurement(const common::Sensor3Axis& sample) {
  if (!IsSlotType(sample.sensor_type)) return;
  online_calibration::SensorData data;
  data.type = static_cast<uint8_t>(sample.sensor_type);
  data.timestamp_ns = sample.timestamp_ns;
  for (int i = 0; i < 3; ++i) data.data[i] = sample.data[i];
  Dispatch(data);
}

void InSituBatchCal::SetTemperature(common::SensorType type, float temperature_c,
                                    int64_t timestamp_ns) {
  if (type != common::kSensorTypeImuTemperature) return;
  online_calibration::SensorData data;
  data.type = static_cast<uint8_t>(type);
  data.timestamp_ns = timestamp_ns;
  // A temperature has one value, so the other two elements stay as SensorData initialises them.
  data.data[0] = temperature_c;
  Dispatch(data);
}

void InSituBatchCal::Dispatch(const online_calibration::SensorData& sample) {
  // Samples aren't matched to the slot's own sensor type, which lets the algorithm in the
  // magnetometer slot also receive gyroscope and temperature samples.
  for (auto& algorithm : algorithms_) {
    if (algorithm == nullptr) continue;
    const CalibrationUpdateFlags flags = algorithm->SetMeasurement(sample);
    if (flags != online_calibration::NO_UPDATE) NotifyUpdate(flags, algorithm.get());
  }
}

void InSituBatchCal::NotifyUpdate(CalibrationUpdateFlags flags, Algorithm* algorithm) {
  algorithm->ResetNewCalibrationFlag();
  common::ThreeAxisCalibrationData record;
  CalibrationTypeFlags record_flags = NO_CALIBRATION_TYPE;
  if (!FromOnlineCalibration(common::kCalSourceInternal, flags, algorithm->GetSensorCalibration(),
                             &record_flags, &record)) {
    KM_LOG(ERROR) << "[InSituBatchCal]: Could not convert calibration data. Update notification "
                     "aborted.";
    return;
  }
  // Callbacks run synchronously, in the order they were registered. They must not register another
  // callback or call Initialize from here, as either changes the vector during this loop.
  for (const auto& callback : update_callbacks_) callback(record, record_flags);
}

void InSituBatchCal::InitializeCalibrationData(const common::ThreeAxisCalibrationData& c) {
  online_calibration::CalibrationDataThreeAxis online;
  if (!ToOnlineCalibration(c, nullptr, &online)) {
    KM_LOG(ERROR) << "[InSituBatchCal]: Could not convert calibration data. Calibration data "
                     "initialization aborted.";
    // A failed conversion still fills the other fields, so the whole record is replaced to keep
    // them from being used as a seed.
    online = online_calibration::CalibrationDataThreeAxis();
  }
  if (!IsSlotType(online.sensor_type)) {
    KM_LOG(ERROR) << "[InSituBatchCal]: Tried to initialize calibration data for an unknown "
                     "sensor type.";
    return;
  }
  Algorithm* algorithm = algorithms_[SlotOf(online.sensor_type)].get();
  // An empty slot drops the seed without a log. Initialize fills at most the magnetometer slot, so
  // accelerometer and gyroscope seeds end here unless SetAlgorithm supplied an algorithm for them.
  if (algorithm == nullptr) return;
  algorithm->SetInitialCalibration(online);
  // Announces the seed at once with all update flags. NotifyUpdate labels it kCalSourceInternal,
  // so callbacks see it like a computed result.
  NotifyUpdate(online_calibration::ALL_UPDATES, algorithm);
}

bool InSituBatchCal::RegisterUpdateCallback(UpdateCallback callback) {
  if (!callback) return false;
  update_callbacks_.push_back(std::move(callback));
  return true;
}

}  // namespace calibration
}  // namespace motion
