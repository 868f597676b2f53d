/*
 * Fills one three-axis sensor's calibration from a message or through setters for its parts, and
 * does the scale and rotation arithmetic for samples. Whatever changes the scale or rotation here
 * also refreshes the matching inverse and then the bias_only_ flag. ApplyCalibration in the header
 * subtracts the bias, consults that flag and calls ScaleAndRotate when the shortcut does not hold.
 * The setters here stamp their own part's time but share one source_, so the latest call
 * overwrites the source of the earlier ones.
 */
#include "motion/common/calibration_data.h"

#include <cmath>
#include <limits>

#include "motion/common/logging.h"
#include "motion/proto/sensor_calibration.pb.h"

namespace motion {
namespace common {
namespace {

constexpr float kMinScaleFactor = 0.7f;
constexpr float kMinQuaternionNorm = 0.001f;

// Inverse by the adjugate over the determinant, in single precision.
Eigen::Matrix3f InverseOf(const Eigen::Matrix3f& m) {
  Eigen::Matrix3f adj;
  adj(0, 0) = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
  adj(0, 1) = m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2);
  adj(0, 2) = m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1);
  adj(1, 0) = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
  adj(1, 1) = m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0);
  adj(1, 2) = m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2);
  adj(2, 0) = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
  adj(2, 1) = m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1);
  adj(2, 2) = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
  // Expansion along the first row of m. The first column of adj already carries the cofactor
  // signs, so all three terms are added. For diag(2, 1, 1), adj is diag(1, 2, 2) and det is 2,
  // giving diag(0.5, 1, 1). A zero determinant is not intercepted and yields non-finite elements.
  const float det = m(0, 0) * adj(0, 0) + m(0, 1) * adj(1, 0) + m(0, 2) * adj(2, 0);
  return adj / det;
}

// conj(q) / |q|^2, or the zero quaternion when |q|^2 is not positive.
Eigen::Quaternionf InverseOf(const Eigen::Quaternionf& q) {
  const float n2 = q.squaredNorm();
  // Written as a negated comparison so that a NaN norm takes this branch as well as zero.
  if (!(n2 > 0.f)) return Eigen::Quaternionf(0.f, 0.f, 0.f, 0.f);
  return Eigen::Quaternionf(q.w() / n2, -q.x() / n2, -q.y() / n2, -q.z() / n2);
}

}  // namespace

const char* CalibrationSourceName(CalibrationSource source) {
  // Indexed by the source value, so the order must follow the kCalSource constants: 6 gives the
  // last name, 7 is already out of range.
  static const char* const kNames[] = {
      "CAL_SOURCE_UNSPECIFIED", "CAL_SOURCE_SENSOR_HUB [deprecated]",
      "CAL_SOURCE_ROBOT",       "CAL_SOURCE_BATCH",
      "CAL_SOURCE_INITIALIZATION", "CAL_SOURCE_INTERNAL",
      "CAL_SOURCE_UNCAL_SENSOR"};
  if (source < 0 || source >= static_cast<CalibrationSource>(sizeof(kNames) / sizeof(kNames[0])))
    return "";
  return kNames[source];
}

void ThreeAxisCalibrationData::FromProto(const SensorCalibrationProto& p) {
  source_ = static_cast<CalibrationSource>(p.source);
  sensor_type_ = p.sensor_type;
  quality_ = p.quality;
  bias_timestamp_ns_ = p.bias_timestamp_ns;
  scale_timestamp_ns_ = p.scale_timestamp_ns;
  rotation_timestamp_ns_ = p.rotation_timestamp_ns;
  aux_value_ = p.aux_value;
  bias_ = Eigen::Vector3f(p.bias_x, p.bias_y, p.bias_z);

  scale_matrix_ << p.scale_factor_x, p.cross_axis_xy, p.cross_axis_xz,
                   p.cross_axis_yx, p.scale_factor_y, p.cross_axis_yz,
                   p.cross_axis_zx, p.cross_axis_zy, p.scale_factor_z;
  // One diagonal element below the limit resets all three, so (0.6, 1.1, 1.0) becomes (1, 1, 1);
  // the cross-axis terms are kept. This must precede the inversion below, which has to see the
  // repaired matrix.
  if (scale_matrix_(0, 0) < kMinScaleFactor || scale_matrix_(1, 1) < kMinScaleFactor ||
      scale_matrix_(2, 2) < kMinScaleFactor) {
    KM_VLOG(1) << "No scale factor specified, or scale factor < 0.7 factor as defined in "
                  "constants. Defaulting to unity scale factors.";
    scale_matrix_(0, 0) = scale_matrix_(1, 1) = scale_matrix_(2, 2) = 1.f;
  }
  inverse_scale_matrix_ = InverseOf(scale_matrix_);

  Eigen::Quaternionf q(p.rotation_w, p.rotation_x, p.rotation_y, p.rotation_z);
  if (q.norm() < kMinQuaternionNorm) {
    KM_VLOG(1) << "Calibration proto buffer set with invalid quaternion. Defaulting to unit "
                  "quaternion.";
    q = Eigen::Quaternionf::Identity();
  }
  const float n2 = q.squaredNorm();
  if (n2 > 0.f) q.coeffs() /= std::sqrt(n2);
  rotation_ = q;
  inverse_rotation_ = InverseOf(rotation_);
  // Needs both the final scale matrix and the final inverse rotation, hence its place after the
  // two repairs.
  UpdateBiasOnly();

  temperature_c_ = p.temperature_c;

  // Without a model in the message, the model and its timestamp from an earlier call remain.
  if (p.has_temperature_model) {
    const auto& tm = p.temperature_model;
    temperature_model_.temperature_sensitivity = Eigen::Vector3f(
        tm.temperature_sensitivity_x, tm.temperature_sensitivity_y, tm.temperature_sensitivity_z);
    temperature_model_.temperature_intercept = Eigen::Vector3f(
        tm.temperature_intercept_x, tm.temperature_intercept_y, tm.temperature_intercept_z);
    temperature_model_timestamp_ns_ = tm.temperature_model_timestamp_ns;
    // The record may be filled repeatedly; without this the new points would be appended to the
    // old ones.
    temperature_model_.model_points.clear();
    for (pb_size_t i = 0; i < tm.model_points_count; ++i) {
      const auto& src = tm.model_points[i];
      TemperatureModelPoint point;
      point.offset = Eigen::Vector3f(src.offset_x, src.offset_y, src.offset_z);
      point.temperature = src.temperature;
      point.timestamp = src.timestamp;
      temperature_model_.model_points.push_back(point);
    }
  }
}

void ThreeAxisCalibrationData::SetBias(const Eigen::Vector3f& bias, CalibrationSource source,
                                       int64_t time_ns) {
  // The bias plays no part in bias_only_, so no refresh is needed here.
  bias_ = bias;
  source_ = source;
  bias_timestamp_ns_ = time_ns;
}

void ThreeAxisCalibrationData::SetBiasAndTemperature(const Eigen::Vector3f& bias,
                                                     float temperature_c,
                                                     CalibrationSource source, int64_t time_ns) {
  SetBias(bias, source, time_ns);
  temperature_c_ = temperature_c;
}

void ThreeAxisCalibrationData::SetScaleMatrix(const Eigen::Matrix3f& matrix,
                                              CalibrationSource source, int64_t time_ns) {
  // Taken as given: the minimum scale check of FromProto does not apply here.
  scale_matrix_ = matrix;
  inverse_scale_matrix_ = InverseOf(matrix);
  UpdateBiasOnly();
  source_ = source;
  scale_timestamp_ns_ = time_ns;
}

void ThreeAxisCalibrationData::SetRotationMatrix(const Eigen::Matrix3f& r,
                                                 CalibrationSource source, int64_t time_ns) {
  // Eigen's conversion is the trace-based method with the largest-diagonal
  // branch when the trace is not positive.
  const Eigen::Quaternionf q(r);
  rotation_ = InverseOf(q);
  // Inverting twice brings back R's quaternion up to rounding, and this is the one that
  // ScaleAndRotate applies.
  inverse_rotation_ = InverseOf(rotation_);
  UpdateBiasOnly();
  source_ = source;
  rotation_timestamp_ns_ = time_ns;
}

void ThreeAxisCalibrationData::SetTemperatureModel(const TemperatureModel& model,
                                                   CalibrationSource source, int64_t time_ns) {
  temperature_model_ = model;
  source_ = source;
  temperature_model_timestamp_ns_ = time_ns;
}

Eigen::Matrix3f ThreeAxisCalibrationData::GetRotationMatrix() const {
  // Built from the inverse, so it matches the rotation applied to samples and returns the R given
  // to SetRotationMatrix, up to rounding.
  return inverse_rotation_.toRotationMatrix();
}

void ThreeAxisCalibrationData::UpdateBiasOnly() {
  // The comparisons are exact, and the negative zeros of an inverted identity still equal 0. The
  // scalar part must be finite because infinity or NaN times the zero cross product would give
  // NaN, which the shortcut would miss.
  bias_only_ = scale_matrix_ == Eigen::Matrix3f::Identity() && (inverse_rotation_.vec().array() == 0.f).all() &&
               std::isfinite(inverse_rotation_.w());
}

Eigen::Vector3f ThreeAxisCalibrationData::ScaleAndRotate(const Eigen::Vector3f& diff) const {
  const Eigen::Vector3f v = scale_matrix_ * diff;
  const Eigen::Quaternionf& qi = inverse_rotation_;
  // Rotates v by a unit quaternion with two cross products instead of building a matrix. For 90
  // degrees about z (w = z = 0.7071) and v = (1, 0, 0), u is (0, 1.414, 0); the terms added to v
  // are (0, 1, 0) and (-1, 0, 0), giving (0, 1, 0).
  const Eigen::Vector3f u = 2.f * qi.vec().cross(v);
  return v + qi.w() * u + qi.vec().cross(u);
}

}  // namespace common
}  // namespace motion
