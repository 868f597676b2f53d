#include "motion/calibration/online/continuous_mag_fit.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>

namespace online_calibration {
namespace {

constexpr double kNsPerS = 1e9;
// Accepted range of the fitted radius, uT (the Earth's field is 25 to 65).
constexpr float kMinRadiusUt = 15.f;
constexpr float kMaxRadiusUt = 80.f;
// Time constant of the change watch's running mean.
constexpr double kWatchTimeConstantS = 0.2;
// An accepted fit replaces the published one only when its centre is not
// much less certain: within this factor plus the floor (uT).
constexpr float kStddevGrowthFactor = 1.5f;
constexpr float kStddevGrowthFloorUt = 0.05f;
// Points nearer than this to the fitted surface are never outliers, uT.
constexpr float kMinOutlierDistanceUt = 1.f;
// An ellipsoid fit is taken when its residual is at most this share of the
// sphere fit's.
constexpr float kMinSoftIronGain = 0.75f;
// Ellipsoid fits need this many points.
constexpr int kMinEllipsoidPoints = 40;

int64_t SecondsToNs(float s) { return static_cast<int64_t>(static_cast<double>(s) * kNsPerS); }

}  // namespace

void ContinuousMagFit::Initialize(const ContinuousFitParameters& parameters) {
  parameters_ = parameters;
  published_ = false;
  changed_ = false;
  offset_.setZero();
  matrix_.setIdentity();
  working_matrix_.setIdentity();
  radius_ = centre_stddev_ut_ = residual_ut_ = 0.f;
  changes_ = 0;
  Reset();
}

void ContinuousMagFit::Reset() {
  num_points_ = 0;
  watching_ = published_ && radius_ > 0.f;
  watch_mean_ut_ = 0.f;
  watch_last_ns_ = 0;
  watch_above_since_ns_ = -1;
}

void ContinuousMagFit::Seed(const Eigen::Vector3f& offset, const Eigen::Matrix3f& matrix) {
  offset_ = offset;
  matrix_ = matrix;
  working_matrix_ = matrix;
  radius_ = 0.f;  // unknown until a fit: no change watch before it
  centre_stddev_ut_ = parameters_.max_centre_stddev_ut;
  published_ = true;
  changed_ = false;
  publish_ns_ = 0;
  Reset();
}

bool ContinuousMagFit::Update(int64_t t_ns, const Eigen::Vector3f& m) {
  if (!m.allFinite()) return false;
  WatchForChange(t_ns, m);
  if (!AddPoint(t_ns, m)) return false;
  return Refit(t_ns);
}

bool ContinuousMagFit::AddPoint(int64_t t_ns, const Eigen::Vector3f& m) {
  const int64_t max_age_ns = SecondsToNs(parameters_.max_point_age_s);
  const float spacing_sq = parameters_.min_point_spacing_ut * parameters_.min_point_spacing_ut;
  int nearest = -1, oldest = -1;
  float nearest_sq = spacing_sq;
  for (int i = 0; i < num_points_;) {
    if (t_ns - points_[i].t_ns > max_age_ns || t_ns < points_[i].t_ns) {
      points_[i] = points_[--num_points_];  // aged out (or from before a time jump)
      continue;
    }
    const float d_sq = (points_[i].m - m).squaredNorm();
    if (d_sq < nearest_sq) nearest_sq = d_sq, nearest = i;
    if (oldest < 0 || points_[i].t_ns < points_[oldest].t_ns) oldest = i;
    ++i;
  }
  int slot;
  if (nearest >= 0) {
    if (t_ns - points_[nearest].t_ns < SecondsToNs(parameters_.point_refresh_s)) return false;
    slot = nearest;
  } else if (num_points_ < kMaxPoints) {
    slot = num_points_++;
  } else {
    slot = oldest;
  }
  points_[slot].m = m;
  points_[slot].t_ns = t_ns;
  return true;
}

void ContinuousMagFit::DropPointsBefore(int64_t t_ns) {
  for (int i = 0; i < num_points_;) {
    if (points_[i].t_ns < t_ns) {
      points_[i] = points_[--num_points_];
    } else {
      ++i;
    }
  }
}

bool ContinuousMagFit::FitSphere(const Eigen::Matrix3f& matrix, Fit* fit) const {
  const int n = num_points_;
  if (n < 5) return false;
  const Eigen::Matrix3d w = matrix.cast<double>();
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (int i = 0; i < n; ++i) mean += w * points_[i].m.cast<double>();
  mean /= n;
  // |u - d|^2 = r^2 in coordinates u about the mean: |u|^2 = 2 d.u + k.
  Eigen::Matrix4d normal = Eigen::Matrix4d::Zero();
  Eigen::Vector4d rhs = Eigen::Vector4d::Zero();
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector3d u = w * points_[i].m.cast<double>() - mean;
    const Eigen::Vector4d a(2.0 * u.x(), 2.0 * u.y(), 2.0 * u.z(), 1.0);
    normal += a * a.transpose();
    rhs += a * u.squaredNorm();
    scatter += u * u.transpose();
  }
  const Eigen::LDLT<Eigen::Matrix4d> ldlt(normal);
  if (ldlt.info() != Eigen::Success || !ldlt.isPositive()) return false;
  const Eigen::Vector4d x = ldlt.solve(rhs);
  const Eigen::Vector3d d = x.head<3>();
  const double r_sq = x[3] + d.squaredNorm();
  if (!(r_sq > 0.0) || !x.allFinite()) return false;
  const double r = std::sqrt(r_sq);
  double algebraic_sq = 0.0, geometric_sq = 0.0;
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector3d u = w * points_[i].m.cast<double>() - mean;
    const Eigen::Vector4d a(2.0 * u.x(), 2.0 * u.y(), 2.0 * u.z(), 1.0);
    const double algebraic = u.squaredNorm() - a.dot(x);
    algebraic_sq += algebraic * algebraic;
    const double geometric = (u - d).norm() - r;
    geometric_sq += geometric * geometric;
  }
  // Centre covariance of the linear fit: residual variance times the
  // inverse of the normal matrix.
  const double variance = algebraic_sq / std::max(1, n - 4);
  const Eigen::Matrix4d covariance = variance * ldlt.solve(Eigen::Matrix4d::Identity());
  const double centre_var = covariance.topLeftCorner<3, 3>().diagonal().maxCoeff();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(scatter / n,
                                                             Eigen::EigenvaluesOnly);
  const double smallest = std::max(0.0, eigen.eigenvalues().minCoeff());
  const Eigen::Vector3f centre_w = (d + mean).cast<float>();
  fit->offset = matrix.inverse() * centre_w;
  fit->matrix = matrix;
  fit->radius = static_cast<float>(r);
  fit->coverage = static_cast<float>(std::sqrt(smallest) / r);
  fit->residual_ut = static_cast<float>(std::sqrt(geometric_sq / n));
  fit->centre_stddev_ut = static_cast<float>(std::sqrt(std::max(0.0, centre_var)));
  return fit->offset.allFinite();
}

bool ContinuousMagFit::DropOutliers(const Fit& fit) {
  float distance[kMaxPoints];
  float sorted[kMaxPoints];
  const Eigen::Vector3f centre = fit.matrix * fit.offset;
  for (int i = 0; i < num_points_; ++i) {
    distance[i] = std::fabs((fit.matrix * points_[i].m - centre).norm() - fit.radius);
    sorted[i] = distance[i];
  }
  std::nth_element(sorted, sorted + num_points_ / 2, sorted + num_points_);
  // Median absolute distance as a robust standard deviation (1.4826), times 3.
  const float limit = std::max(kMinOutlierDistanceUt, 3.f * 1.4826f * sorted[num_points_ / 2]);
  const int before = num_points_;
  for (int i = num_points_ - 1; i >= 0; --i) {
    if (distance[i] > limit) points_[i] = points_[--num_points_];
  }
  return num_points_ < before;
}

bool ContinuousMagFit::FitEllipsoidMatrix(Eigen::Matrix3f* matrix) const {
  const int n = num_points_;
  if (n < kMinEllipsoidPoints) return false;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (int i = 0; i < n; ++i) mean += points_[i].m.cast<double>();
  mean /= n;
  // u' A u + 2 g'u = 1 about the mean, A symmetric: nine unknowns.
  using Vector9d = Eigen::Matrix<double, 9, 1>;
  Eigen::Matrix<double, 9, 9> normal = Eigen::Matrix<double, 9, 9>::Zero();
  Vector9d rhs = Vector9d::Zero();
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector3d u = points_[i].m.cast<double>() - mean;
    Vector9d a;
    a << u.x() * u.x(), u.y() * u.y(), u.z() * u.z(), 2.0 * u.x() * u.y(), 2.0 * u.x() * u.z(),
        2.0 * u.y() * u.z(), 2.0 * u.x(), 2.0 * u.y(), 2.0 * u.z();
    normal += a * a.transpose();
    rhs += a;
  }
  const Eigen::LDLT<Eigen::Matrix<double, 9, 9>> ldlt(normal);
  if (ldlt.info() != Eigen::Success || !ldlt.isPositive()) return false;
  const Vector9d x = ldlt.solve(rhs);
  if (!x.allFinite()) return false;
  Eigen::Matrix3d a;
  a << x[0], x[3], x[4], x[3], x[1], x[5], x[4], x[5], x[2];
  const Eigen::Vector3d g = x.tail<3>();
  const Eigen::LDLT<Eigen::Matrix3d> a_ldlt(a);
  if (a_ldlt.info() != Eigen::Success || !a_ldlt.isPositive()) return false;
  const Eigen::Vector3d d = -a_ldlt.solve(g);
  const double scale = 1.0 + d.dot(a * d);
  if (!(scale > 0.0)) return false;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(a / scale);
  const Eigen::Vector3d lambda = eigen.eigenvalues();
  if (!(lambda.minCoeff() > 0.0)) return false;
  // W0 = sqrt(M) maps the ellipsoid onto the unit sphere; W = W0 / det(W0)^(1/3).
  const Eigen::Vector3d root = lambda.cwiseSqrt();
  const Eigen::Vector3d normalised = root / std::cbrt(root.prod());
  const double deviation = parameters_.max_soft_iron_deviation;
  if (normalised.maxCoeff() > 1.0 + deviation || normalised.minCoeff() < 1.0 - deviation) {
    return false;
  }
  *matrix = (eigen.eigenvectors() * normalised.asDiagonal() * eigen.eigenvectors().transpose())
                .cast<float>();
  return matrix->allFinite();
}

bool ContinuousMagFit::Acceptable(const Fit& fit) const {
  return num_points_ >= static_cast<int>(parameters_.min_points) &&
         fit.radius > kMinRadiusUt && fit.radius < kMaxRadiusUt &&
         fit.coverage >= parameters_.min_coverage &&
         fit.residual_ut <= parameters_.max_residual_ut &&
         fit.centre_stddev_ut <= parameters_.max_centre_stddev_ut;
}

bool ContinuousMagFit::Refit(int64_t t_ns) {
  if (num_points_ < static_cast<int>(parameters_.min_points)) return false;
  if (published_ && t_ns - publish_ns_ < SecondsToNs(parameters_.min_publish_interval_s)) {
    return false;
  }
  Fit fit;
  if (!FitSphere(working_matrix_, &fit)) return false;
  // Samples off the sphere (a field seen through the magnetometer's own
  // smoothing in fast turns, a passing disturbance) leave the set for good.
  if (DropOutliers(fit) && !FitSphere(working_matrix_, &fit)) return false;
  if (parameters_.soft_iron && fit.coverage >= parameters_.min_soft_iron_coverage) {
    // Soft iron only where it explains the points clearly better than a
    // sphere: a field that varies from place to place (a magnet nearby)
    // bends the points too, less regularly.
    Fit plain;
    if (FitSphere(Eigen::Matrix3f::Identity(), &plain) && plain.residual_ut < fit.residual_ut) {
      fit = plain;
    }
    Eigen::Matrix3f w;
    Fit ellipsoid;
    if (FitEllipsoidMatrix(&w) && FitSphere(w, &ellipsoid) &&
        ellipsoid.residual_ut < fit.residual_ut &&
        ellipsoid.residual_ut <= kMinSoftIronGain * plain.residual_ut) {
      fit = ellipsoid;
    }
  }
  if (!Acceptable(fit)) return false;
  // Once watching, a less certain fit does not replace a published one.
  if (watching_ &&
      fit.centre_stddev_ut > kStddevGrowthFactor * centre_stddev_ut_ + kStddevGrowthFloorUt) {
    return false;
  }
  const bool moved = !published_ ||
                     (fit.offset - offset_).norm() >= parameters_.min_publish_change_ut ||
                     (fit.matrix - matrix_).cwiseAbs().maxCoeff() > 1e-3f;
  // The radius and certainty follow the latest accepted fit even when the
  // offset stays.
  radius_ = fit.radius;
  centre_stddev_ut_ = fit.centre_stddev_ut;
  residual_ut_ = fit.residual_ut;
  working_matrix_ = fit.matrix;
  if (!watching_) {
    watching_ = true;
    watch_mean_ut_ = 0.f;
    watch_above_since_ns_ = -1;
  }
  if (!moved) return false;
  offset_ = fit.offset;
  matrix_ = fit.matrix;
  published_ = true;
  changed_ = false;
  publish_ns_ = t_ns;
  return true;
}

void ContinuousMagFit::WatchForChange(int64_t t_ns, const Eigen::Vector3f& m) {
  if (!watching_) return;
  const float distance = std::fabs((matrix_ * (m - offset_)).norm() - radius_);
  const double dt_s = watch_last_ns_ > 0 ? static_cast<double>(t_ns - watch_last_ns_) / kNsPerS : 0.0;
  watch_last_ns_ = t_ns;
  const float alpha =
      static_cast<float>(dt_s > 0.0 ? 1.0 - std::exp(-dt_s / kWatchTimeConstantS) : 1.0);
  watch_mean_ut_ += alpha * (distance - watch_mean_ut_);
  if (watch_mean_ut_ <= parameters_.change_residual_ut) {
    watch_above_since_ns_ = -1;
    return;
  }
  if (watch_above_since_ns_ < 0) watch_above_since_ns_ = t_ns;
  if (t_ns - watch_above_since_ns_ < SecondsToNs(parameters_.change_duration_s)) return;
  // The points from before the change describe the old offset.
  DropPointsBefore(watch_above_since_ns_ - SecondsToNs(static_cast<float>(kWatchTimeConstantS)));
  ++changes_;
  changed_ = true;
  watching_ = false;
  publish_ns_ = 0;  // the next accepted fit is published at once
}

CalibrationUpdateFlags StoreSoftIron(const Eigen::Matrix3f& w, CalibrationDataThreeAxis* record) {
  for (int i = 0; i < 3; ++i) record->scale_factor[i] = w(i, i);
  record->cross_axis[0] = w(1, 0);
  record->cross_axis[1] = w(2, 0);
  record->cross_axis[2] = w(2, 1);
  record->symmetric_cross_axis = true;
  return SCALE_FACTOR | CROSS_AXIS;
}

Eigen::Matrix3f SoftIronOf(const CalibrationDataThreeAxis& r) {
  const float upper[3] = {r.symmetric_cross_axis ? r.cross_axis[0] : 0.f,
                          r.symmetric_cross_axis ? r.cross_axis[1] : 0.f,
                          r.symmetric_cross_axis ? r.cross_axis[2] : 0.f};
  Eigen::Matrix3f w;
  w << r.scale_factor[0], upper[0], upper[1],
       r.cross_axis[0], r.scale_factor[1], upper[2],
       r.cross_axis[1], r.cross_axis[2], r.scale_factor[2];
  return w;
}

}  // namespace online_calibration
