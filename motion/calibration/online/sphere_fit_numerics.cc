/*
 * Fits a sphere to points by linear least squares. KasaFit keeps running sums of coordinates and
 * their products, so no sample is stored, and Normalize must turn the sums into means before
 * Covariance or Fit reads them. Fit solves its 4x4 system with SolveLu4; SymmetricEigenvalues3
 * yields the variances along the principal axes of a covariance matrix.
 */
#include "motion/calibration/online/sphere_fit_numerics.h"

#include <cmath>
#include <utility>

namespace online_calibration {

void SolveLu4(const Eigen::Matrix4f& a, const Eigen::Vector4f& b, Eigen::Vector4f* x) {
  Eigen::Matrix4f lu = a;
  Eigen::Vector4f y = b;
  for (int k = 0; k < 4; ++k) {
    int pivot = k;
    for (int i = k + 1; i < 4; ++i) {
      // Taking the largest entry as pivot keeps the elimination factors at or below 1 in
      // magnitude, which limits the growth of rounding errors.
      if (std::fabs(lu(i, k)) > std::fabs(lu(pivot, k))) pivot = i;
    }
    if (pivot != k) {
      lu.row(k).swap(lu.row(pivot));
      std::swap(y[k], y[pivot]);
    }
    if (!(std::fabs(lu(k, k)) >= kNumericFloor)) continue;  // column left as it is
    for (int i = k + 1; i < 4; ++i) {
      const float factor = lu(i, k) / lu(k, k);
      lu(i, k) = factor;
      for (int j = k + 1; j < 4; ++j) lu(i, j) -= factor * lu(k, j);
      y[i] -= factor * y[k];
    }
  }
  for (int i = 3; i >= 0; --i) {
    float sum = y[i];
    for (int j = i + 1; j < 4; ++j) sum -= lu(i, j) * (*x)[j];
    (*x)[i] = sum / lu(i, i);
  }
}

Eigen::Vector3f SymmetricEigenvalues3(const Eigen::Matrix3f& m) {
  // Only the upper triangle of the input is read; the lower one is mirrored from it.
  Eigen::Matrix3f a = m.triangularView<Eigen::Upper>();
  a.triangularView<Eigen::StrictlyLower>() = a.transpose().triangularView<Eigen::StrictlyLower>();
  for (int rotation = 0; rotation < kMaxJacobiRotations; ++rotation) {
    int p = 0, q = 1;
    float largest = std::fabs(a(0, 1));
    if (std::fabs(a(0, 2)) > largest) largest = std::fabs(a(0, 2)), p = 0, q = 2;
    if (std::fabs(a(1, 2)) > largest) largest = std::fabs(a(1, 2)), p = 1, q = 2;
    const float off_sum = std::fabs(a(0, 1)) + std::fabs(a(0, 2)) + std::fabs(a(1, 2));
    if (largest < kNumericFloor || off_sum < kNumericFloor) break;
    // Rotation in the (p, q) plane that zeroes a(p, q).
    const float theta = (a(q, q) - a(p, p)) / (2.f * a(p, q));
    // This is the smaller of the two roots, so the rotation is at most 45 degrees. For diagonal
    // entries 2 and 2 with 1 between them, theta is 0 and t is 1, and the diagonal becomes 1 and
    // 3.
    const float t = (theta >= 0.f ? 1.f : -1.f) / (std::fabs(theta) + std::sqrt(theta * theta + 1.f));
    const float c = 1.f / std::sqrt(t * t + 1.f);
    const float s = t * c;
    for (int k = 0; k < 3; ++k) {
      const float akp = a(k, p), akq = a(k, q);
      a(k, p) = c * akp - s * akq;
      a(k, q) = s * akp + c * akq;
    }
    // The rows are rotated after the columns and must read the updated values, since both steps
    // together make up the similarity transform that preserves the eigenvalues.
    for (int k = 0; k < 3; ++k) {
      const float apk = a(p, k), aqk = a(q, k);
      a(p, k) = c * apk - s * aqk;
      a(q, k) = s * apk + c * aqk;
    }
  }
  // The eigenvalues come in no particular order.
  return a.diagonal();
}

void KasaFit::Accumulate(float px, float py, float pz) {
  const float pw = px * px + py * py + pz * pz;
  x += px;
  y += py;
  z += pz;
  w += pw;
  xx += px * px;
  xy += px * py;
  xz += px * pz;
  xw += px * pw;
  yy += py * py;
  yz += py * pz;
  yw += py * pw;
  zz += pz * pz;
  zw += pz * pw;
  ++n;
}

void KasaFit::Normalize() {
  // Avoids a division by zero. As n is kept, a second call would scale the means again.
  if (n == 0) return;
  const float inv = 1.f / static_cast<float>(n);
  for (float* sum : {&x, &y, &z, &w, &xx, &xy, &xz, &xw, &yy, &yz, &yw, &zz, &zw}) *sum *= inv;
}

Eigen::Matrix3f KasaFit::Covariance() const {
  Eigen::Matrix3f c;
  c(0, 0) = xx - x * x;
  c(0, 1) = c(1, 0) = xy - x * y;
  c(0, 2) = c(2, 0) = xz - x * z;
  c(1, 1) = yy - y * y;
  c(1, 2) = c(2, 1) = yz - y * z;
  c(2, 2) = zz - z * z;
  return c;
}

bool KasaFit::Fit(Eigen::Vector3f* centre, float* radius, float max_radius,
                  float min_radius) const {
  // Solves |p|^2 + s0 x + s1 y + s2 z + s3 = 0, where the centre is -s/2 and the squared radius
  // |centre|^2 - s3. A sphere of radius 50 around (10, 0, 0) has s = (-20, 0, 0, -2400), and 100 +
  // 2400 = 2500 gives back 50.
  Eigen::Matrix4f a;
  a << xx, xy, xz, x,
       xy, yy, yz, y,
       xz, yz, zz, z,
       x, y, z, 1.f;
  const Eigen::Vector4f b(-xw, -yw, -zw, -w);
  Eigen::Vector4f s;
  SolveLu4(a, b, &s);
  *centre = -0.5f * s.head<3>();
  // A NaN from a singular system fails the comparison below, so the radius becomes 0 and misses
  // any non-negative minimum.
  const float r_sq = centre->squaredNorm() - s[3];
  *radius = r_sq > 0.f ? std::sqrt(r_sq) : 0.f;
  return *radius < max_radius && *radius > min_radius;
}

}  // namespace online_calibration
