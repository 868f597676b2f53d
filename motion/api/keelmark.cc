// The public C++ interface over the session core.
#include "keelmark/keelmark.h"

#include <cmath>
#include <cstring>

#include "motion/api/internal/session_impl.h"
#include "motion/common/logging.h"
#include "motion/estimator/presets.h"
#include "motion/measurements/magnetometer_measurement_model.h"
#include "motion/proto/estimator_configuration.h"
#include "motion/proto/message_codec.h"
#include "motion/proto/trace_metadata.h"
#include "motion/debug/sensor_log_line.h"

namespace keelmark {
namespace {

using motion::measurements::MagnetometerMeasurementModel;

Sensor ToSensor(motion::common::SensorType type) { return static_cast<Sensor>(type); }

Pose ToPose(const motion::common::PublishedPose& published) {
  Pose pose;
  pose.timestamp_ns = published.timestamp_ns;
  for (int i = 0; i < 4; ++i) pose.attitude[i] = published.attitude[i];
  for (int i = 0; i < 3; ++i) {
    pose.velocity[i] = published.velocity[i];
    pose.position[i] = published.position[i];
  }
  pose.heading_error_rad = published.heading_error_rad;
  pose.tilt_error_rad = published.tilt_error_rad;
  return pose;
}

Calibration ToCalibration(const motion::common::ThreeAxisCalibrationData& data) {
  Calibration c;
  c.sensor = ToSensor(data.sensor_type());
  for (int i = 0; i < 3; ++i) {
    c.bias[i] = data.bias()[i];
    for (int j = 0; j < 3; ++j) c.scale[3 * i + j] = data.scale_matrix()(i, j);
  }
  c.source = data.source();
  c.quality = data.quality();
  c.bias_timestamp_ns = data.bias_timestamp_ns();
  return c;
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

void SetError(std::string* error, const std::string& text) {
  KM_LOG(ERROR) << text;
  if (error != nullptr) *error = text;
}

}  // namespace

struct Session::Impl {
  explicit Impl(const motion::proto::InertialEstimatorConfiguration& config)
      : session(config, nullptr, nullptr) {
    session.RegisterPublishedPoseCallback([this](const motion::common::PublishedPose& published) {
      latest = ToPose(published);
      ++poses;
      if (on_pose) on_pose(latest);
    });
    session.RegisterCalibrationCallback(
        [this](const motion::common::ThreeAxisCalibrationData& data) {
          if (on_calibration) on_calibration(ToCalibration(data));
        });
    session.RegisterFilterReInitCallback([this](int64_t t) {
      if (on_reinit) on_reinit(t);
    });
  }

  // Setting up is possible only before the first sample.
  bool Settable(const char* what) const {
    if (!started) return true;
    KM_LOG(ERROR) << "keelmark::Session: " << what << " must come before the first sample";
    return false;
  }

  motion::api::internal::SessionImpl session;
  std::function<void(const Pose&)> on_pose;
  std::function<void(const Calibration&)> on_calibration;
  std::function<void(int64_t)> on_reinit;
  Pose latest;
  uint64_t poses = 0;
  bool started = false;
};

const char* Version() { return KEELMARK_VERSION; }

std::vector<std::string> PresetNames() { return motion::estimator::PresetNames(); }

bool PresetConfiguration(const std::string& name, std::string* bytes) {
  motion::proto::InertialEstimatorConfiguration config;
  if (!motion::estimator::BuildPreset(name, &config)) return false;
  return motion::proto::EncodeMessage(
      location_tenebrel_keelmark_InertialEstimatorConfiguration_fields, &config, bytes);
}

bool ParseSensorLogLine(const std::string& line, Sample* sample, std::string* error) {
  motion::debug::SensorLogLine parsed;
  std::string reason;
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
Session::~Session() = default;

std::unique_ptr<Session> Session::Create(const std::string& configuration_bytes,
                                         std::string* error) {
  motion::proto::InertialEstimatorConfiguration config;
  std::memset(&config, 0, sizeof(config));
  if (!configuration_bytes.empty() &&
      !motion::proto::DecodeEstimatorConfiguration(
          reinterpret_cast<const uint8_t*>(configuration_bytes.data()),
          configuration_bytes.size(), &config)) {
    SetError(error, "keelmark::Session: not a valid InertialEstimatorConfiguration message");
    return nullptr;
  }
  return std::unique_ptr<Session>(new Session(std::make_unique<Impl>(config)));
}

std::unique_ptr<Session> Session::CreateFromPreset(const std::string& name, std::string* error) {
  motion::proto::InertialEstimatorConfiguration config;
  if (!motion::estimator::BuildPreset(name, &config)) {
    SetError(error, "keelmark::Session: unknown preset '" + name + "'");
    return nullptr;
  }
  return std::unique_ptr<Session>(new Session(std::make_unique<Impl>(config)));
}

bool Session::ConfigureMetadata(const std::string& metadata_bytes) {
  if (!impl_->Settable("metadata")) return false;
  motion::proto::InertialTraceMetadata metadata;
  if (!motion::proto::DecodeTraceMetadata(reinterpret_cast<const uint8_t*>(metadata_bytes.data()),
                                          metadata_bytes.size(), &metadata)) {
    KM_LOG(ERROR) << "keelmark::Session: not a valid InertialTraceMetadata message";
    return false;
  }
  return impl_->session.ConfigureMetadata(metadata);
}

bool Session::SetMagneticField(double field_norm_ut, double inclination_rad,
                               double declination_rad) {
  if (!impl_->Settable("the magnetic field")) return false;
  const bool valid =
      field_norm_ut >= MagnetometerMeasurementModel::kMinFieldNormUt &&
      field_norm_ut <= MagnetometerMeasurementModel::kMaxFieldNormUt &&
      std::fabs(inclination_rad) <= MagnetometerMeasurementModel::kMaxAbsInclinationRad &&
      std::fabs(declination_rad) <= M_PI;
  if (!valid) {
    KM_LOG(ERROR) << "keelmark::Session: magnetic field out of range: " << field_norm_ut
                  << " uT (10 to 80), dip " << inclination_rad << " rad (within pi/2), declination "
                  << declination_rad << " rad (within pi)";
    return false;
  }
  motion::proto::InertialTraceMetadata metadata;
  std::memset(&metadata, 0, sizeof(metadata));
  metadata.has_magnetic_field = true;
  auto& field = metadata.magnetic_field;
  field.has_field_norm_ut = field.has_inclination_rad = field.has_declination_rad = true;
  field.field_norm_ut = field_norm_ut;
  field.inclination_rad = inclination_rad;
  field.declination_rad = declination_rad;
  return impl_->session.ConfigureMetadata(metadata);
}

bool Session::OnPose(std::function<void(const Pose&)> callback) {
  if (!impl_->Settable("callbacks")) return false;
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
  impl_->started = true;
  const motion::common::ThreeAxisSample s = ToSample(sample);
  // An uncalibrated sample first hands the platform's bias estimate over.
  if (!s.calibrated) impl_->session.Add3AxisBias(s);
  return impl_->session.Add3AxisMeasurement(s);
}

bool Session::LatestPose(Pose* pose) const {
  if (impl_->poses == 0) return false;
  *pose = impl_->latest;
  return true;
}

uint64_t Session::pose_count() const { return impl_->poses; }

}  // namespace keelmark
