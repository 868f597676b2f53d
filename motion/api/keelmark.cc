// The public C++ interface over the session core.
#include "keelmark/keelmark.h"

#include <cstring>
#include <utility>

#include "motion/api/internal/ndk_sensor_type_helper.h"
#include "motion/api/internal/session_impl.h"
#include "motion/common/logging.h"
#include "motion/estimator/presets.h"
#include "motion/proto/configuration_validator.h"
#include "motion/proto/estimator_configuration.h"
#include "motion/proto/message_codec.h"
#include "motion/proto/trace_metadata.h"
#include "motion/debug/sensor_log_line.h"

namespace keelmark {
namespace {

// The plain cast needs both enums to give a sensor the same number, and ToSample relies on the
// same in the other direction. A value added to one enum must get the same number in the other.
Sensor ToSensor(motion::common::SensorType type) { return static_cast<Sensor>(type); }

// Written in place, field by field: a pose built on the stack and copied
// whole would be read back in wide pieces from narrow stores that have not
// yet reached the cache (a store-forwarding stall on every pose).
void ToPose(const motion::common::PublishedPose& published, Pose* pose) {
  pose->timestamp_ns = published.timestamp_ns;
  for (int i = 0; i < 4; ++i) pose->attitude[i] = published.attitude[i];
  for (int i = 0; i < 3; ++i) {
    pose->velocity[i] = published.velocity[i];
    pose->position[i] = published.position[i];
  }
  pose->heading_error_rad = published.heading_error_rad;
  pose->tilt_error_rad = published.tilt_error_rad;
}

Calibration ToCalibration(const motion::common::ThreeAxisCalibrationData& data) {
  Calibration c;
  c.sensor = ToSensor(data.sensor_type());
  for (int i = 0; i < 3; ++i) {
    c.bias[i] = data.bias()[i];
    // Stores the matrix row by row: row 1, column 2 lands in scale[5]. ToSensorCalibration reads
    // the array in this same order.
    for (int j = 0; j < 3; ++j) c.scale[3 * i + j] = data.scale_matrix()(i, j);
  }
  c.source = data.source();
  c.quality = data.quality();
  c.bias_timestamp_ns = data.bias_timestamp_ns();
  return c;
}

motion::proto::SensorCalibration ToSensorCalibration(const Calibration& c) {
  motion::proto::SensorCalibration p;
  // Zeroing clears the has_ flags, so a field not set below counts as absent when the message is
  // encoded.
  std::memset(&p, 0, sizeof(p));
  p.has_source = p.has_sensor_type = p.has_quality = p.has_bias_timestamp_ns = true;
  p.source = static_cast<uint32_t>(c.source);
  p.sensor_type = static_cast<int32_t>(c.sensor);
  p.quality = c.quality;
  p.bias_timestamp_ns = c.bias_timestamp_ns;
  p.has_bias_x = p.has_bias_y = p.has_bias_z = true;
  p.bias_x = c.bias[0];
  p.bias_y = c.bias[1];
  p.bias_z = c.bias[2];
  p.has_scale_factor_x = p.has_scale_factor_y = p.has_scale_factor_z = true;
  // The diagonal of the row-by-row matrix is at 0, 4 and 8.
  p.scale_factor_x = c.scale[0];
  p.scale_factor_y = c.scale[4];
  p.scale_factor_z = c.scale[8];
  p.has_cross_axis_yx = p.has_cross_axis_zx = p.has_cross_axis_zy = true;
  // The first letter is the row and the second the column: yx is row 1, column 0, so index 3 * 1 +
  // 0 = 3.
  p.cross_axis_yx = c.scale[3];
  p.cross_axis_zx = c.scale[6];
  p.cross_axis_zy = c.scale[7];
  p.has_cross_axis_xy = p.has_cross_axis_xz = p.has_cross_axis_yz = true;
  // The terms above the diagonal are written too, so a matrix that is not symmetric keeps all nine
  // values.
  p.cross_axis_xy = c.scale[1];
  p.cross_axis_xz = c.scale[2];
  p.cross_axis_yz = c.scale[5];
  p.has_rotation_w = true;
  // No other rotation part is set, so a w of 1 makes this the identity quaternion.
  p.rotation_w = 1.f;
  return p;
}

motion::common::ThreeAxisSample ToSample(const Sample& in) {
  motion::common::ThreeAxisSample s;
  s.sensor_type = static_cast<motion::common::SensorType>(in.sensor);
  s.calibrated = in.calibrated;
  for (int i = 0; i < 3; ++i) {
    s.values[i] = in.values[i];
    s.bias[i] = in.bias[i];
  }
  s.timestamp_ns = in.timestamp_ns;
  s.accuracy = in.accuracy;
  return s;
}

// The text is logged even when the caller passes no string to receive it.
void SetError(std::string* error, const std::string& text) {
  KM_LOG(ERROR) << text;
  if (error != nullptr) *error = text;
}

// Whether every value of a configuration is admitted (with the reason if not).
bool Admitted(const motion::proto::InertialEstimatorConfiguration& config, std::string* error) {
  std::string reason;
  if (motion::proto::ValidateEstimatorConfiguration(config, &reason)) return true;
  SetError(error, "keelmark::Session: " + reason);
  return false;
}

}  // namespace

struct Session::Impl {
  // The two nulls mean no health logger and the default estimator built from `config`. The
  // callbacks registered below capture `this`, so an Impl must stay at one address for its whole
  // life; Session holds it through a unique_ptr, and moving that pointer does not move the Impl.
  explicit Impl(const motion::proto::InertialEstimatorConfiguration& config)
      : session(config, nullptr, nullptr) {
    session.RegisterPublishedPoseCallback([this](const motion::common::PublishedPose& published) {
      // The published pose is valid only until this callback returns, so it is copied first. The
      // copy and the count are both updated before on_pose runs, so LatestPose called from inside
      // the callback already gives this pose. The user gets a reference to `latest` itself: a
      // callback that pushes another sample may see it overwritten and must first copy what it
      // keeps.
      ToPose(published, &latest);
      ++poses;
      if (on_pose) on_pose(latest);
    });
    session.RegisterCalibrationCallback(
        [this](const motion::common::ThreeAxisCalibrationData& data) {
          // The conversion is skipped when nobody listens.
          if (on_calibration) on_calibration(ToCalibration(data));
        });
    session.RegisterFilterReInitCallback([this](int64_t t) {
      if (on_reinit) on_reinit(t);
    });
  }

  // Setting up is possible only before the first sample.
  bool Settable(const char* what) const {
    // Push sets `started` and nothing here clears it, so a session can't be set up again once it
    // has been fed.
    if (!started) return true;
    KM_LOG(ERROR) << "keelmark::Session: " << what << " must come before the first sample";
    return false;
  }

  // Metadata reach the session only when every value is admitted.
  bool Configure(const motion::proto::InertialTraceMetadata& metadata) {
    std::string reason;
    if (!motion::proto::ValidateTraceMetadata(metadata, &reason)) {
      KM_LOG(ERROR) << "keelmark::Session: " << reason;
      return false;
    }
    return session.ConfigureMetadata(metadata);
  }

  motion::api::internal::SessionImpl session;
  std::function<void(const Pose&)> on_pose;
  std::function<void(const Calibration&)> on_calibration;
  std::function<void(int64_t)> on_reinit;
  Pose latest;
  // Counts published poses, and also tells LatestPose whether `latest` has been filled.
  uint64_t poses = 0;
  bool started = false;
};

const char* Version() { return KEELMARK_VERSION; }

void SetLogSettings(const LogSettings& settings) {
  motion::common::LogOutput output;
  output.sink = settings.callback;
  output.silent = settings.silent;
  // A negative limit is passed on as 0: -3 becomes 0, while 5 stays 5.
  output.repeat_limit = settings.repeat_limit > 0 ? settings.repeat_limit : 0;
  motion::common::SetLogOutput(output);
}

std::vector<std::string> PresetNames() { return motion::estimator::PresetNames(); }

bool PresetConfiguration(const std::string& name, std::string* bytes) {
  motion::proto::InertialEstimatorConfiguration config;
  if (!motion::estimator::BuildPreset(name, &config)) return false;
  // Encodes the same message type that Session::Create decodes, so a caller can take a preset's
  // bytes and create a session from them.
  return motion::proto::EncodeMessage(
      location_tenebrel_keelmark_InertialEstimatorConfiguration_fields, &config, bytes);
}

bool SensorFromAndroidType(int32_t android_type, Sensor* sensor, bool* calibrated) {
  // Tested first because NdkToSensorType would log an error and return kSensorTypeUnspecified for
  // other numbers. On false neither output is written. `sensor` must not be null; `calibrated` may
  // be.
  if (!motion::api::internal::IsSupportedNdkSensorType(android_type)) return false;
  *sensor = ToSensor(motion::api::internal::NdkToSensorType(android_type));
  if (calibrated != nullptr) {
    *calibrated = motion::api::internal::NdkSensorTypeIsCalibrated(android_type);
  }
  return true;
}

bool ParseSensorLogLine(const std::string& line, Sample* sample, std::string* error) {
  motion::debug::SensorLogLine parsed;
  std::string reason;
  // Works in two steps, first the text of the line and then its Android type, each with its own
  // reason for failing. `sample` is written only after both succeed, so a failed call leaves it as
  // it was.
  if (!motion::debug::ParseSensorLogLine(line, &parsed, &reason)) {
    if (error != nullptr) *error = reason;
    return false;
  }
  motion::common::ThreeAxisSample s;
  if (!motion::debug::SensorLogLineToSample(parsed, &s)) {
    if (error != nullptr) {
      *error = "Android sensor type " + std::to_string(parsed.android_type) + " is not read";
    }
    return false;
  }
  sample->sensor = ToSensor(s.sensor_type);
  sample->timestamp_ns = s.timestamp_ns;
  sample->calibrated = s.calibrated;
  for (int i = 0; i < 3; ++i) {
    sample->values[i] = s.values[i];
    sample->bias[i] = s.bias[i];
  }
  sample->accuracy = s.accuracy;
  return true;
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because destroying the unique_ptr to it needs the
// full definition.
Session::~Session() = default;

std::unique_ptr<Session> Session::Create() {
  return CreateFromPreset(motion::estimator::kTunedPresetName);
}

std::unique_ptr<Session> Session::Create(const std::string& configuration_bytes,
                                         std::string* error) {
  motion::common::UseDefaultLogRepeatLimit();
  // In protobuf, zero bytes are a well-formed message with no field set, so decoding alone would
  // not point out a forgotten configuration. This only warns, and creation goes on.
  if (configuration_bytes.empty()) {
    KM_LOG(WARNING) << "keelmark::Session: empty configuration bytes: the built-in "
                       "configuration, gyroscope propagation only (no measurement updates); "
                       "Create() gives the tuned preset";
  }
  motion::proto::InertialEstimatorConfiguration config;
  std::memset(&config, 0, sizeof(config));
  if (!motion::proto::DecodeEstimatorConfiguration(
          reinterpret_cast<const uint8_t*>(configuration_bytes.data()),
          configuration_bytes.size(), &config)) {
    SetError(error, "keelmark::Session: not a valid InertialEstimatorConfiguration message");
    return nullptr;
  }
  // Decoding checks just the form of the message; its values are checked here, before an Impl is
  // built from them. Either failure gives null.
  if (!Admitted(config, error)) return nullptr;
  return std::unique_ptr<Session>(new Session(std::make_unique<Impl>(config)));
}

std::unique_ptr<Session> Session::CreateFromPreset(const std::string& name, std::string* error) {
  motion::common::UseDefaultLogRepeatLimit();
  motion::proto::InertialEstimatorConfiguration config;
  if (!motion::estimator::BuildPreset(name, &config)) {
    SetError(error, "keelmark::Session: unknown preset '" + name + "'");
    return nullptr;
  }
  // Presets pass through the same check of values as a caller's own bytes.
  if (!Admitted(config, error)) return nullptr;
  return std::unique_ptr<Session>(new Session(std::make_unique<Impl>(config)));
}

bool AddCalibrationToMetadata(const Calibration& calibration, std::string* metadata) {
  if (metadata == nullptr) return false;
  motion::proto::InertialTraceMetadata message;
  if (!motion::proto::DecodeTraceMetadata(reinterpret_cast<const uint8_t*>(metadata->data()),
                                          metadata->size(), &message)) {
    KM_LOG(ERROR) << "keelmark::AddCalibrationToMetadata: not a valid InertialTraceMetadata "
                     "message";
    return false;
  }
  // The array has a fixed size, so the count is tested before the write below. A full message is
  // refused and the caller's string stays unchanged.
  if (message.sensor_calibrations_count >= motion::proto::kMaxTraceCalibrations) {
    KM_LOG(ERROR) << "keelmark::AddCalibrationToMetadata: the message holds "
                  << message.sensor_calibrations_count << " calibrations, the most it can";
    return false;
  }
  // Appends without looking for an earlier record of the same sensor, so adding one twice leaves
  // two. With 2 records held, the new one goes to slot 2 and the count becomes 3.
  message.sensor_calibrations[message.sensor_calibrations_count++] =
      ToSensorCalibration(calibration);
  // Encoding goes to a separate string, so that a failure leaves the caller's metadata intact.
  std::string bytes;
  if (!motion::proto::EncodeMessage(location_tenebrel_keelmark_InertialTraceMetadata_fields,
                                    &message, &bytes)) {
    return false;
  }
  *metadata = std::move(bytes);
  return true;
}

bool Session::ConfigureMetadata(const std::string& metadata_bytes) {
  if (!impl_->Settable("metadata")) return false;
  motion::proto::InertialTraceMetadata metadata;
  if (!motion::proto::DecodeTraceMetadata(reinterpret_cast<const uint8_t*>(metadata_bytes.data()),
                                          metadata_bytes.size(), &metadata)) {
    KM_LOG(ERROR) << "keelmark::Session: not a valid InertialTraceMetadata message";
    return false;
  }
  return impl_->Configure(metadata);
}

bool Session::SetMagneticField(double field_norm_ut, double inclination_rad,
                               double declination_rad) {
  if (!impl_->Settable("the magnetic field")) return false;
  motion::proto::InertialTraceMetadata metadata;
  // With everything else zeroed, the message carries the magnetic field and no calibrations. It
  // then takes the same path through Configure, with the same checks, as metadata given as bytes.
  std::memset(&metadata, 0, sizeof(metadata));
  metadata.has_magnetic_field = true;
  auto& field = metadata.magnetic_field;
  field.has_field_norm_ut = field.has_inclination_rad = field.has_declination_rad = true;
  field.field_norm_ut = field_norm_ut;
  field.inclination_rad = inclination_rad;
  field.declination_rad = declination_rad;
  return impl_->Configure(metadata);
}

bool Session::OnPose(std::function<void(const Pose&)> callback) {
  if (!impl_->Settable("callbacks")) return false;
  // Replaces any earlier callback. An empty function turns the notification off, since Impl tests
  // it before each call.
  impl_->on_pose = std::move(callback);
  return true;
}

bool Session::OnCalibration(std::function<void(const Calibration&)> callback) {
  if (!impl_->Settable("callbacks")) return false;
  impl_->on_calibration = std::move(callback);
  return true;
}

bool Session::OnReinitialization(std::function<void(int64_t)> callback) {
  if (!impl_->Settable("callbacks")) return false;
  impl_->on_reinit = std::move(callback);
  return true;
}

bool Session::Push(const Sample& sample) {
  // Set before the sample is looked at, so even a refused sample ends the time in which the
  // session can be set up.
  impl_->started = true;
  const motion::common::ThreeAxisSample s = ToSample(sample);
  // An uncalibrated sample first hands the platform's bias estimate over.
  if (!s.calibrated) impl_->session.Add3AxisBias(s);
  // Read after the bias hand-over and right before the measurement, so the comparison below covers
  // the measurement alone.
  const uint64_t discarded = impl_->session.discarded_samples();
  const bool taken = impl_->session.Add3AxisMeasurement(s);
  // Through a delay buffer the estimator sees earlier samples now: their
  // discards are not this sample's.
  if (impl_->session.has_measurement_delay_buffer() && s.sensor_type != motion::common::kSensorTypeVelocity) {
    // This reports only what Add3AxisMeasurement returned. Velocity samples skip this branch
    // because AddSample sends them past the delay buffer straight to the estimator, where the
    // count still belongs to them.
    return taken;
  }
  // A discarded sample still counts as taken, so the counter decides: 7 before and 8 after gives
  // false, 7 and 7 gives true.
  return taken && impl_->session.discarded_samples() == discarded;
}

bool Session::LatestPose(Pose* pose) const {
  // Before the first pose the caller's `pose` is left untouched.
  if (impl_->poses == 0) return false;
  *pose = impl_->latest;
  return true;
}

uint64_t Session::pose_count() const { return impl_->poses; }

}  // namespace keelmark
