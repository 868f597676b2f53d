/*
 * Takes raw sensor samples one at a time and turns them into pose updates of an inertial
 * navigation filter. A sample is checked for state, size and saturation, has its time aligned if
 * stream clocks are enabled, and passes a rate gate if it is a gyroscope sample. It then enters
 * the synchronizer, which hands samples to a small sink that applies calibrations and feeds the
 * filter. Calibrations reach the filter through the calibration manager, whether they come from
 * callers, trace metadata or the in-situ calibrator. A reset rebuilds these blocks in a fixed
 * order and then links their callbacks, which capture the estimator itself.
 */
#include "motion/estimator/online_estimator.h"

#include <cmath>
#include <cstring>
#include <iterator>

#include "motion/common/logging.h"
#include "motion/common/physical_constants.h"
#include "motion/estimator/health/estimator_health_logger_interface.h"
#include "motion/proto/trace_metadata.h"

namespace motion {
namespace estimator {
namespace {

// Both bounds are inclusive. A metadata field strength outside them, or NaN, is replaced by the
// default strength in ConfigureMetadata.
constexpr double kMinFieldNormUt = 10.0;
constexpr double kMaxFieldNormUt = 80.0;
// The pose rate estimator runs on these two values. The gyroscope one uses them when the
// configuration gives none or gives one that is not positive and finite.
constexpr float kDefaultMaxGapS = 1.0f;
constexpr float kDefaultRateChangeThreshold = 0.1f;
constexpr CalibrationTypeFlagsValue kAllCalibrationParts = 0xff;

// constexpr because CalibratedData tests it in a static_assert; the same test also runs on types
// known only at run time.
constexpr bool IsInertialType(common::SensorType type) {
  return type == common::kSensorTypeAccelerometer || type == common::kSensorTypeGyroscope ||
         type == common::kSensorTypeMagnetometer;
}

// Largest magnitude per axis that a sample can physically carry: far above
// what any phone sensor reports, low enough that the filter's arithmetic
// stays finite. Samples beyond it, or with non-finite values, are refused.
constexpr float kDefaultMaxMagnitude = 1e9f;  // m, m/s
// Indexed by the numeric value of the sensor type, so the order of the entries must follow those
// values. Entry 0 and types past the end of the table get the default limit.
constexpr float kMaxPlausibleMagnitude[] = {
    kDefaultMaxMagnitude,
    1e4f,  // accelerometer, m/s^2, about 1000 g
    1e3f,  // gyroscope, rad/s
    1e5f,  // magnetometer, uT
};

float PlausibleLimit(common::SensorType sensor_type) {
  // The unsigned cast turns a negative type into a huge index, so one comparison keeps both ends
  // of the table from being overrun.
  const uint32_t type = static_cast<uint32_t>(sensor_type);
  return type < std::size(kMaxPlausibleMagnitude) ? kMaxPlausibleMagnitude[type]
                                                   : kDefaultMaxMagnitude;
}

// A value exactly at the limit is still accepted here, while the quick test in Set3AxisMeasurement
// is strict. Such a sample merely takes the slower route.
bool IsPlausible(const common::Sensor3Axis& sample) {
  const float limit = PlausibleLimit(sample.sensor_type);
  // Each test is also false for NaN.
  return std::fabs(sample.data.x()) <= limit && std::fabs(sample.data.y()) <= limit &&
         std::fabs(sample.data.z()) <= limit;
}

// `value` when it is positive and finite, else `default_value` (warned).
float PositiveOr(float value, float default_value, const char* name) {
  // A value of 0, -2, NaN or infinity falls through to the default; 0.5 is returned as it is.
  if (std::isfinite(value) && value > 0.f) return value;
  KM_LOG(WARNING) << "Gyroscope rate parameter " << name << " of " << value
                  << " is not positive; using the built-in value " << default_value << ".";
  return default_value;
}

// Kept cold and out of line so that the logging code does not bloat the callers' normal path.
[[gnu::cold, gnu::noinline]] void LogIndexOutOfRange(int64_t index) {
  KM_LOG(ERROR) << ": array index out of range: " << index << ". Min is 0, max is "
                << common::kNumSensorTypes - 1;
}

// The refusals of Set3AxisMeasurement, out of its path.
[[gnu::cold, gnu::noinline]] void LogCalibratedInput() {
  KM_LOG(ERROR) << "The input measurement must be uncalibrated. OnlineEstimator will reject "
                   "this input.";
}

[[gnu::cold, gnu::noinline]] void LogImplausible(const common::Sensor3Axis& sample) {
  KM_LOG(ERROR) << "Rejected non-finite or implausibly large measurement of sensor type: "
                << sample.sensor_type << " at timestamp: " << sample.timestamp_ns;
}

}  // namespace

template <common::SensorType kType>
Eigen::Vector3f OnlineEstimator::CalibratedData(const common::Sensor3Axis& sample) const {
  static_assert(IsInertialType(kType), "only the inertial sensors have a calibration");
  // The flag is worked out once per reset, so this per-sample path needs one lookup. When it is
  // off, the raw values go on, still labelled with the state configured for the type.
  if (calibrate_by_type_[kType]) {
    return calibration_manager_->GetCalibration(kType).ApplyCalibration(sample.data);
  }
  return sample.data;
}

// Ahead of the sink, which takes it in.
inline bool OnlineEstimator::OnImuPair(const common::Sensor3Axis& accel,
                                       const common::Sensor3Axis& gyro) {
  // Only the values and calibration states of the two samples go on, built
  // in place.
  constexpr common::SensorType kAccel = common::kSensorTypeAccelerometer;
  constexpr common::SensorType kGyro = common::kSensorTypeGyroscope;
  // A pair made while the accelerometer is silent carries no reading: its
  // empty sample stays empty, whatever the calibration.
  const common::ImuMeasurement m{
      {common::kSensorTypeUnspecified, CalibratedData<kGyro>(gyro), 0,
       calibration_state_by_type_[kGyro]},
      {common::kSensorTypeUnspecified,
       accel.calibration_state != MeasurementSynchronizer::kNoReading
           ? CalibratedData<kAccel>(accel)
           : Eigen::Vector3f::Zero(),
       0, calibration_state_by_type_[kAccel]},
      accel.timestamp_ns};
  // The pair's inner samples carry no type and a zero time, so the original samples are passed
  // along to supply both to the log.
  if (health_logger_) {
    LogCalibrated(accel, m.accel.data, m.accel.calibration_state);
    LogCalibrated(gyro, m.gyro.data, m.gyro.calibration_state);
  }
  // Late magnetometer samples are handed out only after an update, because they need the attitude
  // of the state that this pair has just produced.
  const bool updated = filter_->SetImuMeasurement(m);
  if (late_mag_ && updated) {
    // The state's own attitude, at its time (not the pose lead's, which
    // belongs to a later one): a late sample is applied to the state.
    late_mag_->attitudes.Add(filter_->pose_timestamp_ns(),
                             common::AttitudeOf(filter_->state().state));
    HandOutLateMagnetometer();
  }
  return updated;
}

// Calibrates first and decides afterwards, so a sample that waits keeps the calibration in force
// on its arrival. It waits only if it is older than the state of an initialized filter; one at
// exactly the state's time goes straight in.
void OnlineEstimator::OnMagnetometer(const common::Sensor3Axis& mag) {
  const common::Sensor3Axis m = Calibrate<common::kSensorTypeMagnetometer>(mag);
  if (late_mag_ && filter_->is_initialized() && m.timestamp_ns < filter_->pose_timestamp_ns()) {
    auto& waiting = late_mag_->waiting;
    // A full queue gives up its oldest sample to make room for the new one.
    if (waiting.full()) waiting.pop_front();
    waiting.push_back(m);
    return;
  }
  filter_->SetMagMeasurement(m);
}

// Called from OnImuPair right after the new attitude is stored, so the newest kept attitude and
// the filter's pose time belong to the same state.
void OnlineEstimator::HandOutLateMagnetometer() {
  // More than this many waiting (about a second of a fast magnetometer):
  // two per state, so that the queue drains.
  constexpr size_t kBacklog = 256;
  auto& waiting = late_mag_->waiting;
  // With 256 samples waiting one is taken, with 257 two are. The count is fixed before the loop,
  // and a sample dropped as too old uses up its turn as well.
  for (int n = waiting.size() > kBacklog ? 2 : 1; n > 0 && !waiting.empty(); --n) {
    // Copied before the pop, which destroys the queue's element.
    common::Sensor3Axis m = waiting.front();
    waiting.pop_front();
    // A sample older than the kept attitudes is dropped.
    if (!late_mag_->attitudes.CarryToNewest(m.timestamp_ns, m.data, &m.data)) continue;
    // The vector has been carried to the newest attitude, so its time must move to the same state.
    // With the old time the filter would get a value and a time that do not match.
    m.timestamp_ns = filter_->pose_timestamp_ns();
    filter_->SetMagMeasurement(m);
  }
}

// The sink that the synchronizer calls while it flushes. IMU pairs and magnetometer samples go
// through the estimator for calibration; Wi-Fi, velocity and position samples go to the filter
// unchanged. OnImuPair alone reports whether the filter was updated.
struct OnlineEstimator::FilterInputs {
  bool OnImuPair(const common::Sensor3Axis& accel, const common::Sensor3Axis& gyro) {
    return estimator.OnImuPair(accel, gyro);
  }
  void OnMagnetometer(const common::Sensor3Axis& mag) { estimator.OnMagnetometer(mag); }
  void OnWifi(const common::Sensor3Axis& s) { estimator.filter_->SetWifiMeasurement(s); }
  void OnVelocity(const common::Sensor3Axis& s) { estimator.filter_->SetVelocityMeasurement(s); }
  void OnPosition(const common::Sensor3Axis& s) { estimator.filter_->SetPositionMeasurement(s); }

  OnlineEstimator& estimator;
};

// A null factory selects the default one. The loggers are kept as plain pointers and not deleted
// here, so they must outlive the estimator. The factory and loggers are set before the reset
// because it builds the blocks from them.
OnlineEstimator::OnlineEstimator(const proto::InertialEstimatorConfiguration& configuration,
                                 std::unique_ptr<InertialNavigationFilterFactory> factory,
                                 debug::DebugMatrixLoggerInterface* debug_logger,
                                 health::EstimatorHealthLoggerInterface* health_logger)
    : filter_factory_(factory ? std::move(factory) : MakeDefaultInertialNavigationFilterFactory()),
      debug_logger_(debug_logger),
      health_logger_(health_logger) {
  ResetFromProto(configuration);
}

OnlineEstimator::~OnlineEstimator() = default;

std::unique_ptr<OnlineEstimatorInterface> OnlineEstimator::Create(
    const proto::InertialEstimatorConfiguration& configuration,
    std::unique_ptr<InertialNavigationFilterFactory> factory,
    debug::DebugMatrixLoggerInterface* debug_logger,
    health::EstimatorHealthLoggerInterface* health_logger) {
  return std::make_unique<OnlineEstimator>(configuration, std::move(factory), debug_logger,
                                           health_logger);
}

// An all-zero configuration has each of its presence flags false, so the blocks come up with their
// built-in settings. Saturation thresholds from an earlier configuration stay in force.
void OnlineEstimator::Reset() {
  proto::InertialEstimatorConfiguration empty;
  std::memset(&empty, 0, sizeof(empty));
  ResetFromProto(empty);
}

// Builds the blocks anew and links them last. Calibration subscribers and pose rate callbacks
// registered earlier are lost, so callers must register them again after a reset. The count of
// discarded samples carries on.
void OnlineEstimator::ResetFromProto(const proto::InertialEstimatorConfiguration& configuration) {
  calibration_subscribers_.clear();
  // Calibrated is the starting state of every type; the overrides further down may change single
  // entries.
  for (auto& state : calibration_state_by_type_) state = common::kCalibrationStateCalibrated;

  // The synchronizer's time callback points at the filter: drop it first
  // (its refusals stay counted).
  if (synchronizer_) discarded_ += synchronizer_->refused_samples();
  synchronizer_.reset();
  filter_ = filter_factory_->Create(configuration, debug_logger_, health_logger_);

  synchronizer_ = configuration.has_synchronizer_configuration
                      ? std::make_unique<MeasurementSynchronizer>(
                            configuration.synchronizer_configuration)
                      : std::make_unique<MeasurementSynchronizer>();

  calibration_manager_ = std::make_unique<calibration::CalibrationManager>();

  if (configuration.has_insitu_calibration) {
    const auto& insitu = configuration.insitu_calibration;
    auto insitu_calibrator = std::make_unique<calibration::InSituBatchCal>(insitu, debug_logger_);
    // A sensor takes only in-situ results once its first calibration is in,
    // but only when an algorithm that can deliver them was built; otherwise
    // outside calibrations stay welcome.
    const struct {
      common::SensorType type;
      uint32_t algorithm;
    } requests[] = {{common::kSensorTypeMagnetometer, insitu.magnetometer_algorithm},
                    {common::kSensorTypeGyroscope, insitu.gyroscope_algorithm},
                    {common::kSensorTypeAccelerometer, insitu.accelerometer_algorithm}};
    for (const auto& request : requests) {
      // Zero means that no algorithm was requested, so the sensor keeps taking outside
      // calibrations without a warning.
      if (request.algorithm == 0) continue;
      if (insitu_calibrator->algorithm(request.type) != nullptr) {
        calibration_manager_->SetInternalOnly(request.type, true);
      } else {
        KM_LOG(WARNING) << "No in-situ calibration algorithm " << request.algorithm
                        << " for sensor type: " << request.type
                        << ". The sensor keeps taking outside calibrations.";
      }
    }
    insitu_calibrator_ = std::move(insitu_calibrator);
  } else {
    insitu_calibrator_ = std::make_unique<calibration::InertInSituCalibration>();
  }
  insitu_active_ = configuration.has_insitu_calibration;
  // One flag for both users of raw samples, so that TakeSample makes a single test when neither is
  // present.
  raw_observed_ = insitu_active_ || health_logger_ != nullptr;

  const auto& filter_config = configuration.inertial_navigation_filter_configuration;
  const auto& params = filter_config.filter_parameters;
  // The references above are bound even if their parts are absent. Their contents count only when
  // this flag, and the flag of the part in question, is true.
  const bool has_params =
      configuration.has_inertial_navigation_filter_configuration && filter_config.has_filter_parameters;
  if (has_params && params.has_calibration_state_overrides) {
    const auto& overrides = params.calibration_state_overrides;
    for (pb_size_t i = 0; i < overrides.entries_count; ++i) {
      const auto& entry = overrides.entries[i];
      // The type comes from the configuration and is used as an array index, so a bad entry is
      // logged and skipped while the rest still apply.
      if (entry.sensor_type < 0 || entry.sensor_type >= common::kNumSensorTypes) {
        LogIndexOutOfRange(entry.sensor_type);
        continue;
      }
      calibration_state_by_type_[entry.sensor_type] = entry.calibration_state;
    }
  }
  // Must follow the overrides. If the magnetometer is overridden to another state, for example,
  // its flag turns false and its values reach the filter uncorrected, labelled with that state.
  for (common::SensorType type = 0; type < common::kNumSensorTypes; ++type) {
    calibrate_by_type_[type] = calibration_state_by_type_[type] == common::kCalibrationStateCalibrated &&
                               IsInertialType(type);
  }
  // Thresholds survive a reset whose configuration has none. The handler is
  // rebuilt from them on every reset so that LinkBlocks registers its
  // callbacks on a fresh handler, not a second time on the old one.
  if (has_params && params.has_saturation_thresholds) {
    saturation_thresholds_ = params.saturation_thresholds;
  }
  if (saturation_thresholds_) {
    saturation_handler_ = std::make_unique<common::SensorSaturationHandler>(*saturation_thresholds_);
  }
  // Folds the two limits into one per type for the quick test. An accelerometer threshold of 150
  // gives min(10000, 150) = 150, so a sample with all axes below 150 in magnitude skips both full
  // tests.
  for (common::SensorType type = 0; type < common::kNumSensorTypes; ++type) {
    // fmin: a threshold that is NaN saturates nothing and leaves the other
    // limit; one at or below zero makes every sample take both full tests.
    usable_below_[type] = saturation_handler_ ? std::fmin(PlausibleLimit(type),
                                                          saturation_handler_->threshold(type))
                                              : PlausibleLimit(type);
  }

  stream_clocks_ = StreamClocks(configuration.has_synchronizer_configuration
                                    ? configuration.synchronizer_configuration.clock_jump_s
                                    : 0.f);
  clock_jump_time_gap_ = configuration.has_synchronizer_configuration &&
                         configuration.synchronizer_configuration.clock_jump_time_gap;
  // Exists only if the synchronizer lets samples come late. A null pointer switches off the
  // waiting queue and the attitude history, and a new object starts with neither filled from
  // before the reset.
  late_mag_ = synchronizer_->max_late_ns() > 0 ? std::make_unique<LateMagnetometer>() : nullptr;

  // Needs the synchronizer, calibrators, manager, filter and saturation handler in place, since it
  // registers callbacks on them.
  LinkBlocks();

  pose_rate_estimator_ = std::make_unique<common::SampleRateEstimator>(
      kDefaultMaxGapS, kDefaultRateChangeThreshold, "", nullptr);
  float max_gap_s = kDefaultMaxGapS;
  float threshold = kDefaultRateChangeThreshold;
  if (has_params && params.has_reinitialization_parameters &&
      params.reinitialization_parameters.has_gyro_rate_change_parameters) {
    const auto& rate = params.reinitialization_parameters.gyro_rate_change_parameters;
    // A gap length that is not positive would make every interval a gap,
    // and no sample would ever pass the gate.
    max_gap_s = PositiveOr(rate.max_gap_s, kDefaultMaxGapS, "max_gap_s");
    threshold = PositiveOr(rate.relative_change_threshold, kDefaultRateChangeThreshold,
                           "relative_change_threshold");
  }
  gyro_rate_estimator_ =
      std::make_unique<common::SampleRateEstimator>(max_gap_s, threshold, "gyro", debug_logger_);
  // The callbacks reach the filter through the estimator's member, not a saved pointer, so they
  // follow whichever filter is current.
  gyro_rate_estimator_->AddTimeGapCallback([this](float gap_s) { filter_->OnTimeGap(gap_s); });
  gyro_rate_estimator_->AddRateChangeCallback(
      [this](float rate_hz) { filter_->SetGyroSampleRate(rate_hz); });
}

// Must run once per set of freshly built blocks; a second run on the same ones would register the
// callbacks twice.
void OnlineEstimator::LinkBlocks() {
  synchronizer_->SetMeasurementInterpolationTimeFunction(
      [this]() { return filter_->GetLatestTimestamp(); });
  // An in-situ result takes the same road as an outside calibration: into the manager, then to the
  // subscribers.
  insitu_calibrator_->RegisterUpdateCallback(
      [this](const common::ThreeAxisCalibrationData& cal, calibration::CalibrationTypeFlags flags) {
        calibration_manager_->SetCalibration(cal, flags);
      });
  for (common::SensorType type : {common::kSensorTypeAccelerometer, common::kSensorTypeGyroscope,
                                  common::kSensorTypeMagnetometer}) {
    // The subscriber list is read when a calibration arrives, so callbacks added after this point
    // are notified too.
    calibration_manager_->AddCalibrationSubscriber(
        type, [this](const common::ThreeAxisCalibrationData& cal) {
          for (const auto& subscriber : calibration_subscribers_) subscriber(cal);
        });
  }
  // The reset has emptied the list, so the filter is the first subscriber and hears of a
  // calibration before outside callbacks do.
  const bool filter_registered = RegisterCalibrationNotificationSubscriber(
      [this](const common::ThreeAxisCalibrationData& cal) { filter_->OnCalibrationUpdate(cal); });
  KM_CHECK(filter_registered) << "RegisterCalibrationNotificationSubscriber(filter_callback)";
  // The attitudes before a (re-)initialisation belong to another estimate.
  filter_->RegisterInitializationCallback([this](int64_t) {
    if (late_mag_) {
      late_mag_->attitudes.Clear();
      late_mag_->waiting.clear();
    }
  });

  if (saturation_handler_) {
    auto on_saturation = [this](const common::Sensor3Axis& sample) {
      OnSaturation(sample.sensor_type);
    };
    // No callback is added for the magnetometer, so its saturation does not lead to OnSaturation.
    saturation_handler_->AddSaturationCallback(common::kSensorTypeGyroscope, on_saturation);
    // The filter's own type: a configuration without a filter part builds
    // the built-in filter, whose dynamics model type is 1.
    if (filter_->dynamics_model_type() == 1) {
      saturation_handler_->AddSaturationCallback(common::kSensorTypeAccelerometer, on_saturation);
    }
  }
}

// Applies gravity, magnetic field and sensor calibrations in turn. A refused value is logged and
// the rest still apply; the return value is true either way.
bool OnlineEstimator::ConfigureMetadata(const InertialTraceMetadataProto& metadata) {
  // Zero stands for a gravity that was not given, so the default is set without an error.
  if (metadata.gravity_mps2 == 0.0) {
    KM_VLOG(1) << "Using default gravity " << common::kDefaultGravityMps2;
    filter_->SetGravity(common::kDefaultGravityMps2);
  } else if (!filter_->SetGravity(metadata.gravity_mps2)) {
    KM_LOG(ERROR) << "Trace metadata contains invalid gravity value.";
  }

  if (metadata.has_magnetic_field) {
    const double norm = metadata.magnetic_field.field_norm_ut;
    // A strength of 50 goes to the filter as given; 5 takes the other branch. NaN fails both
    // comparisons and lands there too.
    if (norm >= kMinFieldNormUt && norm <= kMaxFieldNormUt) {
      if (!filter_->SetMagneticFieldParameters(metadata.magnetic_field)) {
        KM_LOG(ERROR) << "Trace metadata contains invalid magnetic field values.";
      }
    } else {
      KM_LOG(ERROR) << "Trace metadata has invalid magnetic field strength (ut):" << norm << ".\n"
                    << "Using default magnetic field strength (ut):" << common::kDefaultFieldNormUt
                    << ".";
      // Works on a copy so that only the strength is replaced and the other field parameters from
      // the metadata are kept.
      auto field = metadata.magnetic_field;
      field.field_norm_ut = common::kDefaultFieldNormUt;
      if (!filter_->SetMagneticFieldParameters(field)) {
        KM_LOG(ERROR) << "Trace metadata contains invalid magnetic field values.";
      }
    }
  }

  for (pb_size_t i = 0; i < metadata.sensor_calibrations_count; ++i) {
    common::ThreeAxisCalibrationData cal;
    cal.FromProto(metadata.sensor_calibrations[i]);
    // Goes through the manager like a caller's calibration, with the low eight flag bits set, and
    // is then given to the in-situ calibrator as well.
    SetCalibration(cal, kAllCalibrationParts);
    insitu_calibrator_->InitializeCalibrationData(cal);
  }
  return true;
}

bool OnlineEstimator::RegisterCalibrationNotificationSubscriber(
    common::CalibrationCallback callback) {
  // Refused here because the stored callbacks are later called without a test for an empty one.
  if (!callback) return false;
  calibration_subscribers_.push_back(std::move(callback));
  return true;
}

// The callback is held by the current filter, not by the estimator, so it has to be registered
// again once a reset has replaced the filter.
void OnlineEstimator::RegisterFilterReInitCallback(common::FilterReInitCallback callback) {
  filter_->RegisterInitializationCallback(std::move(callback));
}

// Registered on the current pose rate estimator, which the next reset replaces.
void OnlineEstimator::RegisterPoseRateCallback(common::PoseRateCallback callback) {
  pose_rate_estimator_->AddRateChangeCallback(std::move(callback));
}

bool OnlineEstimator::SetCalibration(const common::ThreeAxisCalibrationData& calibration,
                                     CalibrationTypeFlagsValue flags) {
  calibration_manager_->SetCalibration(calibration,
                                       static_cast<calibration::CalibrationTypeFlags>(flags));
  return true;
}

// These readings go to the in-situ calibrator as temperatures and bypass the checks, the
// synchronizer and the filter.
void OnlineEstimator::Set1AxisMeasurement(const Sensor1Axis& sample) {
  insitu_calibrator_->SetTemperature(sample.sensor_type, sample.data, sample.timestamp_ns);
}

// Returns true only if this sample led to a filter update. False is therefore no sign of refusal:
// a good sample may just be waiting in the synchronizer or held at the gyroscope gate. Refusals
// are counted in discarded_samples.
bool OnlineEstimator::Set3AxisMeasurement(const common::Sensor3Axis& sample) {
  // Calibration is applied later, on the way to the filter. A sample that already carries one
  // would be corrected twice.
  if (sample.calibration_state != common::kCalibrationStateRaw) {
    LogCalibratedInput();
    ++discarded_;
    return false;
  }
  // Non-finite or absurd values would poison every block behind this point.
  // A sample below both limits passes both tests at once (false for NaN).
  const uint32_t type = static_cast<uint32_t>(sample.sensor_type);
  // The type is tested first because it indexes the array. A type out of range takes the full
  // tests, where PlausibleLimit gives it the default limit.
  if (!(type < static_cast<uint32_t>(common::kNumSensorTypes) &&
        (sample.data.array().abs() < usable_below_[type]).all())) {
    if (!IsPlausible(sample)) {
      LogImplausible(sample);
      ++discarded_;
      return false;
    }
    // Runs after the plausibility test, so the saturation handler does not see non-finite values.
    if (saturation_handler_ && !saturation_handler_->Check(sample)) {
      ++discarded_;
      return false;
    }
  }
  if (stream_clocks_.enabled()) {
    common::Sensor3Axis aligned = sample;
    aligned.timestamp_ns = stream_clocks_.Align(sample.sensor_type, sample.timestamp_ns);
    float gap_s = 0.f;
    // TakeGap stands first so that it runs even when gaps are not to be reported. The filter hears
    // of the gap before the sample that follows it.
    if (stream_clocks_.TakeGap(&gap_s) && clock_jump_time_gap_) filter_->OnTimeGap(gap_s);
    return TakeSample(aligned);
  }
  return TakeSample(sample);
}

inline bool OnlineEstimator::TakeSample(const common::Sensor3Axis& sample) {
  // Comes before the gyroscope gate, so the in-situ calibrator and the health logger also see
  // samples that the gate holds back or refuses.
  if (raw_observed_) ObserveRaw(sample);

  if (sample.sensor_type == common::kSensorTypeGyroscope) {
    using Status = common::SampleRateEstimator::Status;
    switch (gyro_rate_estimator_->AddTimestamp(sample.timestamp_ns)) {
      case Status::UPDATED:
      case Status::FIRST_TIMESTAMP:
        break;
      case Status::GAP_STARTED:
        // Held rather than discarded: the sample enters the synchronizer only if the gap is found
        // to have ended, and the discard count is left alone.
        held_gyro_sample_ = sample;
        return false;
      case Status::GAP_ENDED:
        // The held sample is queued before the current one, which keeps the gyroscope samples in
        // time order; the call below then flushes.
        synchronizer_->AddMeasurement(held_gyro_sample_);
        break;
      default:  // a negative or non-increasing time
        ++discarded_;
        return false;
    }
  }

  FilterInputs inputs{*this};
  // The synchronizer calls the sink during this call, so calibration and filter updates are
  // finished when it returns.
  const bool updated = synchronizer_->AddMeasurementAndFlushTo(sample, inputs);
  if (!updated) return false;
  // Fed with the filter's pose time, not the sample's, and only after an update, so it measures
  // the rate of poses rather than of input.
  pose_rate_estimator_->AddTimestamp(filter_->pose_timestamp_ns());
  return true;
}

// If 3 samples were refused here, 2 by a synchronizer since replaced and 1 by the current one, the
// result is 6; the reset has already moved the 2 into the member.
uint64_t OnlineEstimator::discarded_samples() const {
  return discarded_ + synchronizer_->refused_samples();
}

// The in-situ calibrator gets just the three inertial types, while the health logger gets samples
// of every type that reach this point.
void OnlineEstimator::ObserveRaw(const common::Sensor3Axis& sample) {
  if (insitu_active_ && IsInertialType(sample.sensor_type)) {
    insitu_calibrator_->SetMeasurement(sample);
  }
  if (health_logger_) health_logger_->LogRawSample(sample);
}

void OnlineEstimator::SetMagAnomalyScore(float score) { filter_->SetMagAnomalyScore(score); }

// The reference comes from the current filter, so do not keep it across a reset, which replaces
// that filter.
const common::PoseState& OnlineEstimator::GetLatestState() const { return filter_->pose(); }

void OnlineEstimator::GetLatestPublishedPose(common::PublishedPose* pose) const {
  filter_->GetPublishedPose(pose);
}

// Callers test the health logger first; it is used here without a check. The copy keeps the
// sample's type and time and takes the new values and state.
void OnlineEstimator::LogCalibrated(const common::Sensor3Axis& sample, const Eigen::Vector3f& data,
                                    uint32_t state) const {
  common::Sensor3Axis out = sample;
  out.data = data;
  out.calibration_state = state;
  health_logger_->LogCalibratedSample(out);
}

template <common::SensorType kType>
common::Sensor3Axis OnlineEstimator::Calibrate(const common::Sensor3Axis& sample) const {
  // The output is labelled with the configured state, whether or not a calibration was applied to
  // the values.
  const common::Sensor3Axis out{sample.sensor_type, CalibratedData<kType>(sample),
                                sample.timestamp_ns, calibration_state_by_type_[kType]};
  if (health_logger_) health_logger_->LogCalibratedSample(out);
  return out;
}

void OnlineEstimator::OnSaturation(common::SensorType type) {
  filter_->OnSensorSaturation(type);
  // Samples of this type still queued are dropped so that they are not paired or flushed after the
  // filter has been told of the saturation. Other types keep their queues.
  synchronizer_->ClearQueue(type);
  KM_LOG(WARNING) << "Online estimator OnSensorSaturation handler cleared the measurement "
                     "synchronizer queue for sensor type: "
                  << type;
}

}  // namespace estimator
}  // namespace motion
