// Small single-precision routines of the magnetometer sphere fit: the Kasa
// accumulator and fit, a 4x4 LU solve with partial pivoting, and the
// eigenvalues of a symmetric 3x3 matrix by Jacobi rotations.
#ifndef MOTION_CALIBRATION_ONLINE_SPHERE_FIT_NUMERICS_H_
#define MOTION_CALIBRATION_ONLINE_SPHERE_FIT_NUMERICS_H_

#include <Eigen/Core>
#include <cstdint>

namespace online_calibration {

// Pivots (LU) and off-diagonal elements (Jacobi) below this magnitude count
// as zero.
constexpr float kNumericFloor = 0.00001f;

// Solves a * x = b by LU decomposition with partial pivoting. A column whose
// largest pivot candidate is below kNumericFloor is left uneliminated; the
// substitution then divides by that small pivot, so a singular system gives
// non-finite values in `x`, never a crash.
void SolveLu4(const Eigen::Matrix4f& a, const Eigen::Vector4f& b, Eigen::Vector4f* x);

// Eigenvalues of the symmetric matrix `m` (its upper triangle is read), in
// no particular order. Each Jacobi rotation zeroes the largest off-diagonal
// element; the rotations stop when that element's magnitude or the sum of
// the off-diagonal magnitudes falls below kNumericFloor, or after
// kMaxJacobiRotations rotations (non-finite input never converges).
constexpr int kMaxJacobiRotations = 64;
Eigen::Vector3f SymmetricEigenvalues3(const Eigen::Matrix3f& m);

// Sums (then, after Normalize, means) of the samples and their products
// with w = x^2 + y^2 + z^2 that the Kasa sphere fit needs.
struct KasaFit {
  float x = 0.f, y = 0.f, z = 0.f, w = 0.f;
  float xx = 0.f, xy = 0.f, xz = 0.f, xw = 0.f;
  float yy = 0.f, yz = 0.f, yw = 0.f;
  float zz = 0.f, zw = 0.f;
  uint32_t n = 0;

  void Reset() { *this = KasaFit(); }
  void Accumulate(float px, float py, float pz);
  // Turns the sums into means; nothing when no sample was added.
  void Normalize();
  // Sample covariance of the batch from the means (after Normalize).
  Eigen::Matrix3f Covariance() const;
  // Fits a sphere to the means (after Normalize). `centre` and `radius` are
  // written in any case; true when min_radius < radius < max_radius.
  bool Fit(Eigen::Vector3f* centre, float* radius, float max_radius, float min_radius) const;
};

}  // namespace online_calibration

#endif  // MOTION_CALIBRATION_ONLINE_SPHERE_FIT_NUMERICS_H_
