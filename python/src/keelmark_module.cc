// keelmark._keelmark: the Python bindings of the public C++ interface.
//
// The streaming Session mirrors keelmark::Session (its callbacks run inside
// push, with the GIL held). The batch functions push whole numpy arrays
// through one session in C++ with the GIL released. Arguments arrive here
// converted, and their shapes and types checked, by the Python layer
// (keelmark/__init__.py), which also words the errors; the shape checks
// below only keep a direct caller from reading out of bounds. The rows'
// values (finite, times increasing) are checked here, in the loop that
// reads them for the session anyway: a separate pass over arrays that no
// longer sit in the cache cost more than the check itself.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <keelmark/keelmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using Int32Array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using Int8Array = py::array_t<int8_t, py::array::c_style | py::array::forcecast>;
using BoolArray = py::array_t<bool, py::array::c_style | py::array::forcecast>;

// How a session is made: configuration bytes, else a preset name; then
// metadata bytes and/or the local magnetic field.
struct SessionSettings {
  std::optional<std::string> preset;
  std::optional<std::string> config;
  std::optional<std::string> metadata;
  std::optional<std::array<double, 3>> field;  // uT, dip rad, declination rad
};

std::unique_ptr<keelmark::Session> MakeSession(const SessionSettings& settings) {
  std::string error;
  std::unique_ptr<keelmark::Session> session =
      settings.config ? keelmark::Session::Create(*settings.config, &error)
                  : keelmark::Session::CreateFromPreset(settings.preset.value_or("nine-axis"), &error);
  if (!session) throw py::value_error(error);
  if (settings.metadata && !session->ConfigureMetadata(*settings.metadata)) {
    throw py::value_error("metadata: not a valid InertialTraceMetadata message, or values out of range");
  }
  if (settings.field) {
    const auto& f = *settings.field;
    if (!session->SetMagneticField(f[0], f[1], f[2])) {
      throw py::value_error(
          "field: out of range (strength 10 to 80 uT, |dip| <= pi/2, |declination| <= pi rad)");
    }
  }
  return session;
}

void CheckShape(const py::array& a, const char* name, py::ssize_t rows, py::ssize_t columns) {
  const bool ok = columns == 0 ? a.ndim() == 1 && a.shape(0) == rows
                               : a.ndim() == 2 && a.shape(0) == rows && a.shape(1) == columns;
  if (!ok) {
    throw py::value_error(std::string(name) + ": expected " + std::to_string(rows) +
                          (columns == 0 ? " values" : " rows of " + std::to_string(columns)));
  }
}

void Fill(keelmark::Sample* s, keelmark::Sensor sensor, int64_t t, const float* v) {
  s->sensor = sensor;
  s->timestamp_ns = t;
  s->values[0] = v[0];
  s->values[1] = v[1];
  s->values[2] = v[2];
}

bool Finite3(const float* v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Rows 0..n-1 of kPerRow samples each, pushed in blocks: stage(i, row)
// fills row i's samples for a whole block first (false: row i is bad),
// then push(i, row) pushes them. A sample filled field by field just
// before Session::Push reads it back in wider loads stalls until the
// stores have drained (the load cannot be forwarded from several narrower
// stores); samples staged a block earlier have long been written. The
// block lives on the stack. Returns the first bad row, whose block is not
// pushed, or -1.
template <size_t kPerRow, typename Stage, typename Push>
py::ssize_t PushInBlocks(py::ssize_t n, Stage stage, Push push) {
  constexpr py::ssize_t kRows = 64;
  std::array<keelmark::Sample, kRows * kPerRow> block;
  for (py::ssize_t begin = 0; begin < n; begin += kRows) {
    const py::ssize_t end = std::min(n, begin + kRows);
    for (py::ssize_t i = begin; i < end; ++i) {
      if (!stage(i, &block[(i - begin) * kPerRow])) return i;
    }
    for (py::ssize_t i = begin; i < end; ++i) push(i, &block[(i - begin) * kPerRow]);
  }
  return -1;
}

// Row i of the result: the latest pose after the samples of row i were
// pushed (gyroscope, accelerometer, then magnetometer), or NaN and -1
// before the first pose. Row i is taken at timestamps[i], or without them
// at start_ns + round(i * 1e9 / rate), rounded half to even (numpy's
// np.round of the same double). The last element of the result is the
// first row whose values are not all finite or whose time is not after
// the previous row's (the other results are then to be dropped), or -1.
py::tuple EstimateAligned(const SessionSettings& settings, const FloatArray& gyr, const FloatArray& acc,
                          const std::optional<FloatArray>& mag,
                          const std::optional<Int64Array>& timestamps, double rate,
                          int64_t start_ns) {
  const py::ssize_t n = gyr.ndim() == 2 ? gyr.shape(0) : -1;
  CheckShape(gyr, "gyr", n, 3);
  if (timestamps) {
    CheckShape(*timestamps, "timestamps_ns", n, 0);
  } else if (!(rate > 0 && std::isfinite(rate))) {
    throw py::value_error("rate: expected a positive number of samples per second");
  } else if (n > 0 && !(static_cast<double>(n - 1) * 1e9 / rate + static_cast<double>(start_ns) <
                        9.2e18)) {
    throw py::value_error("rate: the rows' times do not fit in int64 nanoseconds");
  }
  CheckShape(acc, "acc", n, 3);
  if (mag) CheckShape(*mag, "mag", n, 3);
  std::unique_ptr<keelmark::Session> session = MakeSession(settings);

  py::array_t<double> quaternions({n, py::ssize_t{4}});
  py::array_t<double> heading(n);
  py::array_t<int64_t> pose_times(n);
  const float* g = gyr.data();
  const float* a = acc.data();
  const float* m = mag ? mag->data() : nullptr;
  const int64_t* t = timestamps ? timestamps->data() : nullptr;
  double* q = quaternions.mutable_data();
  double* h = heading.mutable_data();
  int64_t* pt = pose_times.mutable_data();
  py::ssize_t bad_row;
  {
    py::gil_scoped_release release;
    keelmark::Pose pose;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    int64_t previous = 0;
    const auto stage = [&](py::ssize_t i, keelmark::Sample* row) {
      // llrint rounds half to even, in one instruction where nearbyint is
      // a call.
      const int64_t ti =
          t != nullptr ? t[i]
                       : start_ns + static_cast<int64_t>(
                                        std::llrint(static_cast<double>(i) * 1e9 / rate));
      Fill(&row[0], keelmark::Sensor::kGyroscope, ti, g + 3 * i);
      Fill(&row[1], keelmark::Sensor::kAccelerometer, ti, a + 3 * i);
      if (m != nullptr) Fill(&row[2], keelmark::Sensor::kMagnetometer, ti, m + 3 * i);
      const bool good = (i == 0 || ti > previous) && Finite3(g + 3 * i) && Finite3(a + 3 * i) &&
                        (m == nullptr || Finite3(m + 3 * i));
      previous = ti;
      return good;
    };
    const auto push = [&](py::ssize_t i, const keelmark::Sample* row) {
      session->Push(row[0]);
      session->Push(row[1]);
      if (m != nullptr) session->Push(row[2]);
      if (session->LatestPose(&pose)) {
        for (int k = 0; k < 4; ++k) q[4 * i + k] = pose.attitude[k];
        h[i] = pose.heading_error_rad;
        pt[i] = pose.timestamp_ns;
      } else {
        for (int k = 0; k < 4; ++k) q[4 * i + k] = nan;
        h[i] = nan;
        pt[i] = -1;
      }
    };
    bad_row = PushInBlocks<3>(n, stage, push);
  }
  return py::make_tuple(quaternions, heading, pose_times, bad_row);
}

// Every pose a session publishes for a stream of samples in the given
// order: (timestamps_ns, quaternions x,y,z,w, heading_error_rad, refused),
// `refused` counting the samples of sensors the session does not take.
py::tuple RunSamples(const SessionSettings& settings, const Int32Array& sensors,
                     const Int64Array& timestamps, const FloatArray& values,
                     const BoolArray& calibrated, const FloatArray& bias,
                     const Int8Array& accuracy) {
  const py::ssize_t n = sensors.ndim() == 1 ? sensors.shape(0) : -1;
  CheckShape(sensors, "sensors", n, 0);
  CheckShape(timestamps, "timestamps_ns", n, 0);
  CheckShape(values, "values", n, 3);
  CheckShape(calibrated, "calibrated", n, 0);
  CheckShape(bias, "bias", n, 3);
  CheckShape(accuracy, "accuracy", n, 0);
  std::unique_ptr<keelmark::Session> session = MakeSession(settings);

  std::vector<keelmark::Pose> poses;
  size_t refused = 0;
  {
    py::gil_scoped_release release;
    poses.reserve(static_cast<size_t>(n));
    session->OnPose([&poses](const keelmark::Pose& p) { poses.push_back(p); });
    const int32_t* type = sensors.data();
    const int64_t* t = timestamps.data();
    const float* v = values.data();
    const bool* cal = calibrated.data();
    const float* b = bias.data();
    const int8_t* acc = accuracy.data();
    const auto stage = [&](py::ssize_t i, keelmark::Sample* s) {
      Fill(s, static_cast<keelmark::Sensor>(type[i]), t[i], v + 3 * i);
      s->calibrated = cal[i];
      for (int k = 0; k < 3; ++k) s->bias[k] = b[3 * i + k];
      s->accuracy = acc[i];
      return true;
    };
    PushInBlocks<1>(n, stage, [&](py::ssize_t, const keelmark::Sample* s) {
      if (!session->Push(*s)) ++refused;
    });
  }
  const py::ssize_t count = static_cast<py::ssize_t>(poses.size());
  py::array_t<int64_t> times(count);
  py::array_t<double> quaternions({count, py::ssize_t{4}});
  py::array_t<double> heading(count);
  int64_t* t = times.mutable_data();
  double* q = quaternions.mutable_data();
  double* h = heading.mutable_data();
  for (py::ssize_t i = 0; i < count; ++i) {
    const keelmark::Pose& p = poses[static_cast<size_t>(i)];
    t[i] = p.timestamp_ns;
    for (int k = 0; k < 4; ++k) q[4 * i + k] = p.attitude[k];
    h[i] = p.heading_error_rad;
  }
  return py::make_tuple(times, quaternions, heading, refused);
}

// A sensor log read the way keelmark-replay reads it: empty lines and
// lines of sensor types the library does not read are skipped (counted),
// a cut-off last line (no newline) is dropped, any other bad line raises
// ValueError "PATH:LINE: reason".
py::dict ReadSensorLog(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw py::value_error(path + ": cannot open");
  std::vector<int32_t> sensors;
  std::vector<int64_t> times;
  std::vector<float> values, bias;
  std::vector<uint8_t> calibrated;
  std::vector<int8_t> accuracy;
  size_t unsupported = 0, line_number = 0;
  bool truncated = false;
  std::string error;
  {
    py::gil_scoped_release release;
    std::string line;
    keelmark::Sample s;
    while (std::getline(in, line)) {
      ++line_number;
      if (line.empty() || line == "\r") continue;
      if (!keelmark::ParseSensorLogLine(line, &s, &error)) {
        // The interface names a readable line of another sensor type so.
        if (error.rfind("Android sensor type ", 0) == 0) {
          ++unsupported;
          continue;
        }
        if (in.eof()) {
          truncated = true;
          break;
        }
        error = path + ":" + std::to_string(line_number) + ": " + error;
        break;
      }
      error.clear();
      sensors.push_back(static_cast<int32_t>(s.sensor));
      times.push_back(s.timestamp_ns);
      values.insert(values.end(), s.values, s.values + 3);
      bias.insert(bias.end(), s.bias, s.bias + 3);
      calibrated.push_back(s.calibrated ? 1 : 0);
      accuracy.push_back(s.accuracy);
    }
    if (!truncated && error.empty() && in.bad()) error = path + ": read error";
  }
  if (!truncated && !error.empty()) throw py::value_error(error);
  const py::ssize_t n = static_cast<py::ssize_t>(sensors.size());
  py::dict out;
  out["sensors"] = py::array_t<int32_t>(n, sensors.data());
  out["timestamps_ns"] = py::array_t<int64_t>(n, times.data());
  out["values"] = py::array_t<float>({n, py::ssize_t{3}}, values.data());
  out["bias"] = py::array_t<float>({n, py::ssize_t{3}}, bias.data());
  py::array_t<bool> cal(n);
  for (py::ssize_t i = 0; i < n; ++i) cal.mutable_data()[i] = calibrated[static_cast<size_t>(i)];
  out["calibrated"] = cal;
  out["accuracy"] = py::array_t<int8_t>(n, accuracy.data());
  out["unsupported_lines"] = unsupported;
  out["truncated_final_line"] = truncated ? line_number : 0;
  return out;
}

std::array<float, 3> ToVector3(const py::handle& value, const char* name) {
  if (PySequence_Check(value.ptr()) && !py::isinstance<py::str>(value) &&
      py::len(value) == 3) {
    const auto items = py::reinterpret_borrow<py::sequence>(value);
    try {
      return {items[0].cast<float>(), items[1].cast<float>(), items[2].cast<float>()};
    } catch (const py::cast_error&) {
    }
  }
  throw py::value_error(std::string(name) + ": expected three numbers x, y, z");
}

py::tuple Tuple3(const double* v) { return py::make_tuple(v[0], v[1], v[2]); }
py::tuple Tuple3(const float* v) { return py::make_tuple(v[0], v[1], v[2]); }

// keelmark::Session for Python: Python callbacks that raise stop the
// delivery of further callbacks in that push, and push re-raises.
class PySession {
 public:
  explicit PySession(const SessionSettings& settings) : session_(MakeSession(settings)) {}

  void OnPose(const py::object& callback) {
    session_->OnPose(Guarded<const keelmark::Pose&>("on_pose", callback));
  }
  void OnCalibration(const py::object& callback) {
    session_->OnCalibration(Guarded<const keelmark::Calibration&>("on_calibration", callback));
  }
  void OnReinitialization(const py::object& callback) {
    session_->OnReinitialization(Guarded<int64_t>("on_reinitialization", callback));
  }

  void SetMagneticField(double norm_ut, double inclination_rad, double declination_rad) {
    if (pushed_) throw Late("set_magnetic_field");
    if (!session_->SetMagneticField(norm_ut, inclination_rad, declination_rad)) {
      throw py::value_error(
          "set_magnetic_field: out of range (strength 10 to 80 uT, |dip| <= pi/2, "
          "|declination| <= pi rad)");
    }
  }
  void ConfigureMetadata(const py::bytes& bytes) {
    if (pushed_) throw Late("configure_metadata");
    if (!session_->ConfigureMetadata(std::string(bytes))) {
      throw py::value_error(
          "configure_metadata: not a valid InertialTraceMetadata message, or values out of "
          "range");
    }
  }

  bool Push(keelmark::Sensor sensor, int64_t timestamp_ns, const py::handle& values,
            bool calibrated, const py::handle& bias, int accuracy) {
    if (in_push_) throw std::runtime_error("Session.push: called from one of its own callbacks");
    if (accuracy < 0 || accuracy > 3) throw py::value_error("accuracy: expected 0 to 3");
    keelmark::Sample s;
    s.sensor = sensor;
    s.timestamp_ns = timestamp_ns;
    const std::array<float, 3> v = ToVector3(values, "values");
    for (int k = 0; k < 3; ++k) s.values[k] = v[k];
    if (!bias.is_none()) {
      const std::array<float, 3> b = ToVector3(bias, "bias");
      for (int k = 0; k < 3; ++k) s.bias[k] = b[k];
    }
    s.calibrated = calibrated;
    s.accuracy = static_cast<int8_t>(accuracy);
    pushed_ = true;
    in_push_ = true;
    const bool taken = session_->Push(s);
    in_push_ = false;
    if (callback_failed_) {
      callback_failed_ = false;
      throw py::error_already_set();
    }
    return taken;
  }

  std::optional<keelmark::Pose> LatestPose() const {
    keelmark::Pose pose;
    if (!session_->LatestPose(&pose)) return std::nullopt;
    return pose;
  }
  uint64_t pose_count() const { return session_->pose_count(); }

 private:
  static std::runtime_error Late(const std::string& what) {
    return std::runtime_error("Session." + what + ": only before the first sample");
  }

  // `callback` (None: no callback) as the C++ session's callback: a
  // Python error it raises is kept for push to re-raise, and no further
  // callback runs in that push.
  template <typename... Args>
  std::function<void(Args...)> Guarded(const char* what, const py::object& callback) {
    if (pushed_) throw Late(what);
    if (callback.is_none()) return {};
    if (!PyCallable_Check(callback.ptr())) {
      throw py::type_error(std::string("Session.") + what + ": expected a callable or None");
    }
    return [this, callback](Args... args) {
      if (callback_failed_) return;
      try {
        callback(Wrap(args)...);
        return;
      } catch (py::error_already_set& e) {
        e.restore();
      } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
      }
      callback_failed_ = true;
    };
  }

  static py::object Wrap(const keelmark::Pose& p) { return py::cast(p); }
  static py::object Wrap(const keelmark::Calibration& c) { return py::cast(c); }
  static py::object Wrap(int64_t t) { return py::int_(t); }

  std::unique_ptr<keelmark::Session> session_;
  bool pushed_ = false;
  bool in_push_ = false;
  bool callback_failed_ = false;
};

SessionSettings Settings(std::optional<std::string> preset, std::optional<py::bytes> config,
                 std::optional<py::bytes> metadata, std::optional<std::array<double, 3>> field) {
  SessionSettings settings;
  settings.preset = std::move(preset);
  if (config) settings.config = std::string(*config);
  if (metadata) settings.metadata = std::string(*metadata);
  settings.field = field;
  return settings;
}

}  // namespace

PYBIND11_MODULE(_keelmark, m) {
  m.doc() = "Native part of the keelmark package (use the keelmark module).";
  m.attr("__version__") = keelmark::Version();

  py::enum_<keelmark::Sensor>(m, "Sensor", "The sensor a sample comes from.")
      .value("ACCELEROMETER", keelmark::Sensor::kAccelerometer, "m/s^2, gravity included")
      .value("GYROSCOPE", keelmark::Sensor::kGyroscope, "rad/s")
      .value("MAGNETOMETER", keelmark::Sensor::kMagnetometer, "microtesla")
      .value("VELOCITY", keelmark::Sensor::kVelocity, "m/s, world frame");

  py::class_<keelmark::Pose>(m, "Pose", "A published pose (attitude x, y, z, w; body to world).")
      .def_readonly("timestamp_ns", &keelmark::Pose::timestamp_ns)
      .def_property_readonly(
          "attitude",
          [](const keelmark::Pose& p) {
            return py::make_tuple(p.attitude[0], p.attitude[1], p.attitude[2], p.attitude[3]);
          },
          "Quaternion (x, y, z, w) rotating body coordinates into east-north-up.")
      .def_property_readonly("velocity", [](const keelmark::Pose& p) { return Tuple3(p.velocity); })
      .def_property_readonly("position", [](const keelmark::Pose& p) { return Tuple3(p.position); })
      .def_readonly("heading_error_rad", &keelmark::Pose::heading_error_rad,
                    "One-sigma heading uncertainty, radians (pi before the heading is known).")
      .def_readonly("tilt_error_rad", &keelmark::Pose::tilt_error_rad,
                    "Root-mean-square tilt angle by the filter's covariance, radians.")
      .def("__repr__", [](const keelmark::Pose& p) {
        return py::str("Pose(timestamp_ns={}, attitude={}, heading_error_rad={})")
            .format(p.timestamp_ns,
                    py::make_tuple(p.attitude[0], p.attitude[1], p.attitude[2], p.attitude[3]),
                    p.heading_error_rad);
      });

  py::class_<keelmark::Calibration>(m, "Calibration",
                                    "A sensor calibration: calibrated = scale * (raw - bias).")
      .def_readonly("sensor", &keelmark::Calibration::sensor)
      .def_property_readonly("bias", [](const keelmark::Calibration& c) { return Tuple3(c.bias); })
      .def_property_readonly("scale",
                             [](const keelmark::Calibration& c) {
                               return py::make_tuple(Tuple3(c.scale), Tuple3(c.scale + 3),
                                                     Tuple3(c.scale + 6));
                             })
      .def_readonly("source", &keelmark::Calibration::source)
      .def_readonly("quality", &keelmark::Calibration::quality)
      .def_readonly("bias_timestamp_ns", &keelmark::Calibration::bias_timestamp_ns)
      .def("__repr__", [](const keelmark::Calibration& c) {
        return py::str("Calibration(sensor={}, bias={}, source={}, quality={})")
            .format(py::cast(c.sensor), Tuple3(c.bias), c.source, c.quality);
      });

  m.def("preset_names", &keelmark::PresetNames);
  m.def("preset_configuration", [](const std::string& name) -> py::bytes {
    std::string bytes;
    if (!keelmark::PresetConfiguration(name, &bytes)) {
      throw py::value_error("unknown preset '" + name + "'");
    }
    return py::bytes(bytes);
  });
  m.def("read_sensor_log", &ReadSensorLog, py::arg("path"));

  m.def(
      "estimate_aligned",
      [](std::optional<std::string> preset, std::optional<py::bytes> config,
         std::optional<py::bytes> metadata, std::optional<std::array<double, 3>> field,
         const FloatArray& gyr, const FloatArray& acc, const std::optional<FloatArray>& mag,
         const std::optional<Int64Array>& timestamps, double rate, int64_t start_ns) {
        return EstimateAligned(Settings(preset, config, metadata, field), gyr, acc, mag,
                               timestamps, rate, start_ns);
      },
      py::arg("preset"), py::arg("config"), py::arg("metadata"), py::arg("field"),
      py::arg("gyr"), py::arg("acc"), py::arg("mag"), py::arg("timestamps_ns"),
      py::arg("rate"), py::arg("start_ns"));
  m.def(
      "run_samples",
      [](std::optional<std::string> preset, std::optional<py::bytes> config,
         std::optional<py::bytes> metadata, std::optional<std::array<double, 3>> field,
         const Int32Array& sensors, const Int64Array& timestamps, const FloatArray& values,
         const BoolArray& calibrated, const FloatArray& bias, const Int8Array& accuracy) {
        return RunSamples(Settings(preset, config, metadata, field), sensors, timestamps, values,
                          calibrated, bias, accuracy);
      },
      py::arg("preset"), py::arg("config"), py::arg("metadata"), py::arg("field"),
      py::arg("sensors"), py::arg("timestamps_ns"), py::arg("values"), py::arg("calibrated"),
      py::arg("bias"), py::arg("accuracy"));

  py::class_<PySession>(m, "Session")
      .def(py::init([](std::optional<std::string> preset, std::optional<py::bytes> config,
                       std::optional<py::bytes> metadata,
                       std::optional<std::array<double, 3>> field) {
             return std::make_unique<PySession>(Settings(preset, config, metadata, field));
           }),
           py::arg("preset") = py::none(), py::arg("config") = py::none(),
           py::arg("metadata") = py::none(), py::arg("field") = py::none())
      .def("on_pose", &PySession::OnPose, py::arg("callback"))
      .def("on_calibration", &PySession::OnCalibration, py::arg("callback"))
      .def("on_reinitialization", &PySession::OnReinitialization, py::arg("callback"))
      .def("set_magnetic_field", &PySession::SetMagneticField, py::arg("field_norm_ut"),
           py::arg("inclination_rad"), py::arg("declination_rad"))
      .def("configure_metadata", &PySession::ConfigureMetadata, py::arg("metadata"))
      .def("push", &PySession::Push, py::arg("sensor"), py::arg("timestamp_ns"),
           py::arg("values"), py::kw_only(), py::arg("calibrated") = true,
           py::arg("bias") = py::none(), py::arg("accuracy") = 3)
      .def("latest_pose", &PySession::LatestPose)
      .def_property_readonly("pose_count", &PySession::pose_count);
}
