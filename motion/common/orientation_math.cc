/*
 * Turns pairs of observed directions into rotation matrices and derives attitude and dip from
 * accelerometer and magnetometer samples. The attitude functions check norms, scale the samples to
 * unit length and hand them to TriadRotation, which builds one Triad frame per side and combines
 * the two. The table lookup at the end is independent of the rest.
 */
#include "motion/common/orientation_math.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>

#include "motion/common/logging.h"

namespace motion {
namespace common {
namespace {

constexpr float kMinNorm = 0.001f;
// sin(5 degrees), slightly rounded: vectors closer to parallel are refused.
constexpr float kMinTriadSine = 0.08716f;
constexpr float kMinTriadAngleDeg = 4.98758f;

// A vector whose squared norm is zero comes back unchanged instead of being divided by zero.
Eigen::Vector3f Normalized(const Eigen::Vector3f& v) {
  const float n2 = v.squaredNorm();
  return n2 > 0.f ? Eigen::Vector3f(v / std::sqrt(n2)) : v;
}

void LogInvalidNorm(const char* what, float norm) {
  KM_LOG(ERROR) << what << norm << " passed to attitude initialization."
                << "  Must be >= " << kMinNorm << ".";
}

}  // namespace

bool CheckNorms(const Eigen::Vector3f& accel, const Eigen::Vector3f& mag) {
  const float a = accel.norm();
  // Negated so that a NaN norm is refused too.
  if (!(a >= kMinNorm)) {
    LogInvalidNorm("Accelerometer measurement with invalid norm of ", a);
    return false;
  }
  const float m = mag.norm();
  if (!(m >= kMinNorm)) {
    LogInvalidNorm("Magnetometer measurement with invalid norm of ", m);
    return false;
  }
  return true;
}

bool Triad(const Eigen::Vector3f& p, const Eigen::Vector3f& q, Eigen::Matrix3f* rotation) {
  const Eigen::Vector3f c = p.cross(q);
  // |p x q| is |p| |q| sin(angle), so scaling the limit by both norms makes the test independent
  // of length. Nearly opposite vectors fail as well.
  if (!(c.norm() >= kMinTriadSine * p.norm() * q.norm())) {
    KM_VLOG(1) << "Triad rotation algorithm applied with parallel vectors"
               << " (angle<v1, v2> less than minimum of " << kMinTriadAngleDeg << " degrees).";
    return false;
  }
  rotation->col(0) = Normalized(p);
  rotation->col(1) = Normalized(c);
  rotation->col(2) = Normalized(p.cross(c));
  return true;
}

// Takes a1 exactly onto b1; a2 reaches b2 only when both pairs enclose the same angle. On failure
// *rotation is left unwritten.
bool TriadRotation(const Eigen::Vector3f& a1, const Eigen::Vector3f& b1,
                   const Eigen::Vector3f& a2, const Eigen::Vector3f& b2,
                   Eigen::Matrix3f* rotation) {
  Eigen::Matrix3f ta, tb;
  if (!Triad(a1, a2, &ta) || !Triad(b1, b2, &tb)) return false;
  *rotation = tb * ta.transpose();
  return true;
}

bool AttitudeFromAccelMag(const Eigen::Vector3f& accel, const Eigen::Vector3f& mag,
                          Eigen::Vector3f* world_field, Eigen::Matrix3f* rotation) {
  if (!CheckNorms(accel, mag)) return false;
  const Eigen::Vector3f a = Normalized(accel);
  // The field gets the measured angle to z: a = (0, 0, 1) and m = (0, 0.6, -0.8) give (0, 0.6,
  // -0.8) and an identity rotation.
  const Eigen::Vector3f m = Normalized(mag);
  *world_field = Eigen::Vector3f(0.f, a.cross(m).norm(), a.dot(m));
  return TriadRotation(Eigen::Vector3f::UnitZ(), a, *world_field, m, rotation);
}

bool AttitudeFromAccelMagAndField(const Eigen::Vector3f& accel, const Eigen::Vector3f& mag,
                                  const Eigen::Vector3f& field, Eigen::Matrix3f* rotation) {
  if (!CheckNorms(accel, mag)) return false;
  return TriadRotation(Eigen::Vector3f::UnitZ(), Normalized(accel), Normalized(field),
                       Normalized(mag), rotation);
}

bool AttitudeFromAccelerometer(const Eigen::Vector3f& accel, Eigen::Matrix3f* rotation) {
  const float a = accel.norm();
  if (!(a >= kMinNorm)) {
    LogInvalidNorm("Accelerometer measurement with invalid norm of ", a);
    return false;
  }
  // Of y and z, takes an axis at least 45 degrees from the acceleration, so the parallel test in
  // Triad cannot fail. The resulting heading is arbitrary.
  const Eigen::Vector3f h =
      std::fabs(accel.y()) / a > 0.707107f ? Eigen::Vector3f::UnitZ() : Eigen::Vector3f::UnitY();
  Eigen::Vector3f scratch;
  return AttitudeFromAccelMag(accel, h, &scratch, rotation);
}

bool Inclination(const Eigen::Vector3f& accel, const Eigen::Vector3f& mag, double* angle) {
  if (!CheckNorms(accel, mag)) return false;
  // Rounding can push the dot product just past 1, where acos would return NaN, hence the clamp
  // below.
  const double dot = static_cast<double>(Normalized(accel).dot(Normalized(mag)));
  *angle = std::acos(std::clamp(dot, -1.0, 1.0)) - M_PI / 2.0;
  return true;
}

float ScaledLogTableLookup(float x) {
  static constexpr float kTable[30] = {
      1.f,   1.f,   1.f,   1.f,   0.99f, 0.97f, 0.94f, 0.95f, 1.05f, 1.21f,
      1.46f, 1.8f,  2.24f, 2.82f, 3.57f, 4.51f, 5.72f, 7.24f, 9.05f, 11.76f,
      14.73f, 18.1f, 23.27f, 29.77f, 39.69f, 47.64f, 57.94f, 81.2f, 97.23f, 134.7f};
  if (!(x > 0.f)) return std::numeric_limits<float>::infinity();
  // Ten entries per decade: x = 0.1 gives 0, and x = 1 gives 10, which reads 1.46.
  const float v = (std::log10(x) + 1.f) / 3.f * 30.f;
  // Truncate toward zero, then clamp; the float range check keeps the cast defined.
  int i = v >= 29.f ? 29 : (v <= 0.f ? 0 : static_cast<int>(v));
  i = std::clamp(i, 0, 29);
  // At the last entry both neighbours coincide, so the interpolated value stays at 134.7 however
  // large phi gets.
  const int j = std::min(i + 1, 29);
  const float phi = v - static_cast<float>(i);
  return (phi * kTable[j] + (1.f - phi) * kTable[i]) / (x * x);
}

}  // namespace common
}  // namespace motion
