/*
 * Translates calibrations between the library's ThreeAxisCalibrationData and the flat record of
 * the online calibration. The way out rewrites the whole output, while the way back applies just
 * the parts whose update flag is set and leaves the rest of the target alone. Both directions
 * share one table of cross-axis positions. The flat record only points at its model points: they
 * live in a buffer of the caller, which must outlive the record's use.
 */
#include "motion/calibration/calibration_conversion.h"

#include <algorithm>

namespace motion {
namespace calibration {
namespace {

using online_calibration::CalibrationDataThreeAxis;

bool IsCalibratedSensorType(int type) {
  return type == common::kSensorTypeAccelerometer || type == common::kSensorTypeGyroscope ||
         type == common::kSensorTypeMagnetometer;
}

void CopyTo(const Eigen::Vector3f& v, float out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = v[i];
}

Eigen::Vector3f FromArray(const float v[3]) { return Eigen::Vector3f(v[0], v[1], v[2]); }

// Positions of the cross-axis terms in the scale matrix, in record order.
constexpr int kCrossAxisRow[3] = {1, 2, 2};
constexpr int kCrossAxisCol[3] = {0, 0, 1};

}  // namespace

bool ToOnlineCalibration(const common::ThreeAxisCalibrationData& c,
                         OnlineModelPointBuffer* model_points, CalibrationDataThreeAxis* out) {
  if (out == nullptr) return false;
  *out = CalibrationDataThreeAxis();
  const Eigen::Matrix3f& scale = c.scale_matrix();
  for (int i = 0; i < 3; ++i) {
    out->scale_factor[i] = scale(i, i);
    out->cross_axis[i] = scale(kCrossAxisRow[i], kCrossAxisCol[i]);
    // Only the terms below the diagonal are copied; a nonzero one above it just raises the flag.
    // FromOnlineCalibration then mirrors: cross_axis[2] goes to (2, 1) and (1, 2).
    if (scale(kCrossAxisCol[i], kCrossAxisRow[i]) != 0.f) out->symmetric_cross_axis = true;
  }
  out->quality_level = 0;
  out->quality_value = c.quality();
  CopyTo(c.bias(), out->offset);
  CopyTo(c.temperature_model().temperature_sensitivity, out->temperature_sensitivity);
  CopyTo(c.temperature_model().temperature_intercept, out->temperature_intercept);
  out->offset_temperature_c = c.temperature_c();
  out->update_time_ns = c.bias_timestamp_ns();

  if (model_points != nullptr) {
    const auto& points = c.temperature_model().model_points;
    // Points beyond the buffer's capacity are dropped, keeping the first ones.
    const int count = static_cast<int>(
        std::min(points.size(), static_cast<size_t>(kMaxOnlineModelPoints)));
    for (int i = 0; i < count; ++i) {
      online_calibration::ModelPoint& p = (*model_points)[i];
      p.timestamp = points[i].timestamp;
      p.temperature = points[i].temperature;
      CopyTo(points[i].offset, p.offset);
    }
    out->num_model_points = static_cast<int16_t>(count);
    if (count > 0) out->model_points = model_points->data();
  }

  // Tested last, so on false the other fields are already filled but the sensor type is not.
  if (!IsCalibratedSensorType(c.sensor_type())) return false;
  out->sensor_type = static_cast<uint8_t>(c.sensor_type());
  return true;
}

bool FromOnlineCalibration(common::CalibrationSource source,
                           online_calibration::CalibrationUpdateFlags update,
                           const CalibrationDataThreeAxis& o, CalibrationTypeFlags* out_flags,
                           common::ThreeAxisCalibrationData* r) {
  // Here the type is tested before any write, so a refused record changes neither output.
  if (out_flags == nullptr || r == nullptr || !IsCalibratedSensorType(o.sensor_type)) return false;
  r->SetSensorType(o.sensor_type);
  *out_flags = NO_CALIBRATION_TYPE;
  const int64_t time_ns = o.update_time_ns;

  if (HasFlag(update, online_calibration::OFFSET)) {
    *out_flags |= BIAS;
    r->SetBiasAndTemperature(FromArray(o.offset), o.offset_temperature_c, source, time_ns);
    r->SetQuality(o.quality_value);
  }
  if (HasFlag(update, online_calibration::TEMPERATURE_MODEL)) {
    *out_flags |= TEMPERATURE_MODEL;
    common::TemperatureModel model;
    model.temperature_sensitivity = FromArray(o.temperature_sensitivity);
    model.temperature_intercept = FromArray(o.temperature_intercept);
    // Without points the new model gets an empty list, whatever the count says.
    if (o.model_points != nullptr) {
      for (int i = 0; i < o.num_model_points; ++i) {
        common::TemperatureModelPoint point;
        point.timestamp = o.model_points[i].timestamp;
        point.temperature = o.model_points[i].temperature;
        point.offset = FromArray(o.model_points[i].offset);
        model.model_points.push_back(point);
      }
    }
    r->SetTemperatureModel(model, source, time_ns);
  }
  if (HasFlag(update, online_calibration::SCALE_FACTOR)) {
    *out_flags |= SCALE_FACTOR;
    // Starts from the current matrix, so only the diagonal changes.
    Eigen::Matrix3f scale = r->scale_matrix();
    for (int i = 0; i < 3; ++i) scale(i, i) = o.scale_factor[i];
    r->SetScaleMatrix(scale, source, time_ns);
  }
  if (HasFlag(update, online_calibration::CROSS_AXIS)) {
    *out_flags |= CROSS_AXIS;
    // Read again after the step above, so that new scale factors survive when both flags are set.
    Eigen::Matrix3f scale = r->scale_matrix();
    for (int i = 0; i < 3; ++i) {
      scale(kCrossAxisRow[i], kCrossAxisCol[i]) = o.cross_axis[i];
      // Without the flag, the terms above the diagonal keep their earlier values.
      if (o.symmetric_cross_axis) scale(kCrossAxisCol[i], kCrossAxisRow[i]) = o.cross_axis[i];
    }
    r->SetScaleMatrix(scale, source, time_ns);
  }
  // An OFFSET update has already set the quality, but QUALITY is reported only for its own flag.
  if (HasFlag(update, online_calibration::QUALITY)) {
    *out_flags |= QUALITY;
    r->SetQuality(o.quality_value);
  }
  return true;
}

}  // namespace calibration
}  // namespace motion
