// Keelmark: orientation estimation from accelerometer, gyroscope and
// magnetometer samples. This header is the whole C++ interface of the
// library; it needs nothing else from the project.
//
//   auto session = keelmark::Session::Create();   // the tuned nine-axis preset
//   session->SetMagneticField(45.0, 1.0, 0.0);   // optional, before the first sample
//   session->OnPose([](const keelmark::Pose& pose) { /* every new pose */ });
//   for (const keelmark::Sample& s : samples) session->Push(s);
//   keelmark::Pose latest;
//   if (session->LatestPose(&latest)) { ... }
//
// Conventions: times are nanoseconds of one monotonic sensor clock; the
// world frame is east-north-up; an attitude quaternion is stored x, y, z, w
// and rotates body (sensor) coordinates into world coordinates. Units are
// m/s^2, rad/s, microtesla, metres, m/s and radians.
//
// A session is not thread-safe: push samples, register callbacks and read
// the latest pose from one thread (or guard the session with a lock).
// Callbacks run synchronously inside Push(). Errors are reported by the
// return values (with a reason where a `std::string* error` is taken) and
// by the library's log lines; nothing throws.
#ifndef KEELMARK_KEELMARK_H_
#define KEELMARK_KEELMARK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Marks what the shared library exports; everything else in it is hidden.
#ifndef KEELMARK_EXPORT
#define KEELMARK_EXPORT __attribute__((visibility("default")))
#endif

namespace keelmark {

// The library's version, "major.minor.patch".
KEELMARK_EXPORT const char* Version();

// The sensor a sample comes from, with the numbers of the schema's
// SensorType enumeration. These are not Android's sensor type codes (on
// Android 2 is the magnetometer and 4 the gyroscope): convert those with
// SensorFromAndroidType().
enum class Sensor : int32_t {
  kAccelerometer = 1,  // m/s^2, gravity included (a device at rest reads +9.81 up)
  kGyroscope = 2,      // rad/s
  kMagnetometer = 3,   // microtesla
  kVelocity = 7,       // m/s in the world frame (used only when configured)
};

// The sensor of an Android sensor type code (ASensor_getType(), the "type"
// of a SensorEvent): 1 accelerometer, 2 magnetic field, 4 gyroscope, 14
// magnetic field uncalibrated, 16 gyroscope uncalibrated, 35 accelerometer
// uncalibrated. `calibrated` (may be null) is false for 14 and 16, whose
// events carry the platform's bias estimate (see Sample::bias). False for
// any other code, which the library does not read.
KEELMARK_EXPORT bool SensorFromAndroidType(int32_t android_type, Sensor* sensor,
                                           bool* calibrated = nullptr);

struct Sample {
  Sensor sensor = Sensor::kAccelerometer;
  int64_t timestamp_ns = 0;
  float values[3] = {0.f, 0.f, 0.f};  // x, y, z in the sensor frame
  // False for an uncalibrated gyroscope or magnetometer sample: `values`
  // then still hold the sensor's bias, and `bias` is the platform's estimate
  // of it, which the session takes over as a calibration.
  bool calibrated = true;
  float bias[3] = {0.f, 0.f, 0.f};
  int8_t accuracy = 3;  // the platform's accuracy flag, 0-3
};

struct Pose {
  int64_t timestamp_ns = 0;
  double attitude[4] = {0.0, 0.0, 0.0, 1.0};  // x, y, z, w; body to world
  double velocity[3] = {0.0, 0.0, 0.0};       // m/s, world frame
  double position[3] = {0.0, 0.0, 0.0};       // m, world frame
  // One-sigma heading uncertainty, radians (pi before the heading is known).
  float heading_error_rad = 3.1415927f;
  // Root-mean-square tilt angle (the attitude's error about the horizontal
  // axes), radians, from the filter's covariance; pi before there is one.
  float tilt_error_rad = 3.1415927f;
};

// A sensor calibration the session uses: calibrated = scale * (raw - bias),
// then rotated into the body frame.
struct Calibration {
  Sensor sensor = Sensor::kMagnetometer;
  float bias[3] = {0.f, 0.f, 0.f};
  float scale[9] = {1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f};  // row-major
  // Who produced it, as the schema's CalibrationSource: 1 sensor hub,
  // 3 batch, 5 the library's own online calibration, 6 an uncalibrated
  // sensor's bias, ...
  int32_t source = 0;
  float quality = 0.f;  // smaller is better; infinity when unknown
  int64_t bias_timestamp_ns = -1;
};

// Adds `calibration` to the InertialTraceMetadata message bytes `metadata`
// (empty bytes are an empty message), for Session::ConfigureMetadata at the
// start of a later session: a calibration saved from OnCalibration is then
// in use from the first sample, and the in-situ calibration refines it
// instead of learning it again. False, leaving `metadata` as it was, on bad
// bytes or when the message holds as many calibrations as it can.
//
//   // Session 1: keep the latest magnetometer calibration.
//   keelmark::Calibration saved;
//   session->OnCalibration([&](const keelmark::Calibration& c) {
//     if (c.sensor == keelmark::Sensor::kMagnetometer) saved = c;
//   });
//   // ... store `saved`; at the next start:
//   std::string metadata;
//   keelmark::AddCalibrationToMetadata(saved, &metadata);
//   next->ConfigureMetadata(metadata);
KEELMARK_EXPORT bool AddCalibrationToMetadata(const Calibration& calibration, std::string* metadata);

// The names of the built-in configurations, among them "default" (the
// filter only propagates the attitude with the gyroscope), "nine-axis"
// (measurement updates with accelerometer and magnetometer, tuned on real
// recordings) and "nine-axis-insitu" (nine-axis with the magnetometer
// calibrated in the session).
KEELMARK_EXPORT std::vector<std::string> PresetNames();

// The InertialEstimatorConfiguration message bytes of a preset, for
// storing or editing; false for an unknown name.
KEELMARK_EXPORT bool PresetConfiguration(const std::string& name, std::string* bytes);

// Parses one line of the library's sensor-log text format
// ("timestamp_ns,s,android_type,name,timestamp_ns,x,y,z,bx,by,bz,accuracy,")
// into a sample. False with a reason for a malformed line or an Android
// sensor type the library does not read.
KEELMARK_EXPORT bool ParseSensorLogLine(const std::string& line, Sample* sample,
                                        std::string* error);

// The library's log: warnings (severity 1), errors (2) and fatal errors
// (3), each one line of text. By default every line goes to the platform
// log (standard error on a host), and one place in the library writes at
// most 10 lines as they are: after that only a summary at its 100th,
// 1000th, ... line, "message repeated N more times (<file>:<line>), latest:
// <text>". The settings hold for the whole process; they apply from the
// call on (the default from the first session created, unless set before).
struct LogSettings {
  // Receives each line instead of the platform log; empty: the platform
  // log. Called on the thread that logs, under the library's log lock.
  std::function<void(int severity, const std::string& text)> callback;
  bool silent = false;   // no line at all
  int repeat_limit = 10; // lines one place writes as they are; 0: no limit
};
KEELMARK_EXPORT void SetLogSettings(const LogSettings& settings);

class Session {
 public:
  // A session with the tuned preset, "nine-axis": measurement updates with
  // the accelerometer and the magnetometer. The way to start.
  KEELMARK_EXPORT static std::unique_ptr<Session> Create();
  // A session from InertialEstimatorConfiguration message bytes (see
  // estimator_configuration.proto). Null, with a reason in `error` (may be
  // null), when the bytes are not a valid message. Empty bytes (the
  // message with nothing set, PresetConfiguration("default")) select the
  // library's built-in configuration, gyroscope propagation only, with a
  // warning in the log: they are also what a failed encoding or an empty
  // file gives.
  KEELMARK_EXPORT static std::unique_ptr<Session> Create(const std::string& configuration_bytes,
                                                         std::string* error = nullptr);
  // A session with a named preset (see PresetNames()); null for an unknown
  // name.
  KEELMARK_EXPORT static std::unique_ptr<Session> CreateFromPreset(
      const std::string& name, std::string* error = nullptr);

  KEELMARK_EXPORT ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Facts about the place, before the first sample: InertialTraceMetadata
  // message bytes (trace_metadata.proto), or just the local magnetic field
  // (strength in microtesla, dip positive downward and declination east of
  // north, both radians). Without them built-in values apply (46.5 uT, dip
  // 1.013 rad, declination 0.204 rad), which bias the heading by the
  // difference to the true declination. False on bad bytes or values out of
  // range, or after the first sample.
  KEELMARK_EXPORT bool ConfigureMetadata(const std::string& metadata_bytes);
  KEELMARK_EXPORT bool SetMagneticField(double field_norm_ut, double inclination_rad,
                                        double declination_rad);

  // Callbacks, before the first sample (false afterwards). Each replaces
  // the previous one; an empty function removes it.
  // Every new pose.
  KEELMARK_EXPORT bool OnPose(std::function<void(const Pose&)> callback);
  // Every calibration the session starts to use.
  KEELMARK_EXPORT bool OnCalibration(std::function<void(const Calibration&)> callback);
  // Every filter (re-)initialisation, with its time; the first call is the
  // initial one.
  KEELMARK_EXPORT bool OnReinitialization(std::function<void(int64_t timestamp_ns)> callback);

  // Hands one sample to the estimator; samples of each sensor must come in
  // time order. False, with a log line, when the sample is discarded: a
  // sensor the session does not take, a non-finite or implausibly large
  // value, a saturated one (with saturation thresholds configured), a time
  // not after the sensor's previous sample. True when the sample was taken
  // in (it may still wait for a partner sample, or be refused later by a
  // measurement gate of the filter). With a measurement delay buffer
  // configured, the sample is checked when the buffer releases it, and
  // Push() reports only whether the buffer took it.
  KEELMARK_EXPORT bool Push(const Sample& sample);

  // The latest pose; false before the first one.
  KEELMARK_EXPORT bool LatestPose(Pose* pose) const;
  // The number of poses published so far.
  KEELMARK_EXPORT uint64_t pose_count() const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace keelmark

#endif  // KEELMARK_KEELMARK_H_
