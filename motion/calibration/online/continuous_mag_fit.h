// Magnetometer calibration refined with every new direction: a set of
// well-spread samples that renews itself as the device turns, a sphere fit
// (or an ellipsoid fit for soft iron) over all of them, and a watch on new
// samples that notices a changed offset (a magnet attached or removed) and
// forgets the points from before the change.
//
// A fit is accepted when the points cover enough of the sphere, lie close
// to the fitted surface and fix the centre to within a set standard
// deviation; the calibration is then calibrated = W (raw - offset), with W
// the identity for a sphere fit and a symmetric matrix of determinant 1 for
// an ellipsoid fit.
#ifndef MOTION_CALIBRATION_ONLINE_CONTINUOUS_MAG_FIT_H_
#define MOTION_CALIBRATION_ONLINE_CONTINUOUS_MAG_FIT_H_

#include <Eigen/Core>
#include <cstdint>

#include "motion/calibration/online_calibration.h"

namespace online_calibration {

struct ContinuousFitParameters {
  // A sample joins the set when no stored point is nearer than this, uT.
  float min_point_spacing_ut = 5.f;
  // A sample nearer than the spacing replaces its nearest point when that
  // point is older than this, s; points older than the age limit are dropped.
  float point_refresh_s = 10.f;
  float max_point_age_s = 60.f;
  uint32_t min_points = 20;
  // Acceptance: square root of the smallest covariance eigenvalue of the
  // points over the radius, RMS distance of the points from the surface
  // (uT), standard deviation of the centre (uT).
  float min_coverage = 0.08f;
  float max_residual_ut = 2.5f;
  float max_centre_stddev_ut = 1.5f;
  // Soft iron: an ellipsoid fit once the coverage reaches this, whose matrix
  // keeps its eigenvalues within 1 +- max_soft_iron_deviation.
  bool soft_iron = false;
  float min_soft_iron_coverage = 0.3f;
  float max_soft_iron_deviation = 0.15f;
  // Change watch: new samples whose mean distance from the published surface
  // stays above change_residual_ut for change_duration_s mark a change.
  float change_residual_ut = 4.f;
  float change_duration_s = 0.5f;
  // Publication: at most once per interval, and only when the offset moved
  // by at least the given distance (uT) or the matrix changed.
  float min_publish_interval_s = 0.5f;
  float min_publish_change_ut = 0.05f;
};

class ContinuousMagFit {
 public:
  static constexpr int kMaxPoints = 256;

  void Initialize(const ContinuousFitParameters& parameters);
  // Forgets the points and the change watch; the published calibration stays.
  void Reset();
  // Takes a known calibration as the published one, for the change watch.
  void Seed(const Eigen::Vector3f& offset, const Eigen::Matrix3f& matrix);

  // Adds a raw sample (uT) at t_ns; true when a new calibration is ready.
  bool Update(int64_t t_ns, const Eigen::Vector3f& m);

  const Eigen::Vector3f& offset() const { return offset_; }
  const Eigen::Matrix3f& matrix() const { return matrix_; }
  float radius() const { return radius_; }
  float centre_stddev_ut() const { return centre_stddev_ut_; }
  float residual_ut() const { return residual_ut_; }
  int num_points() const { return num_points_; }
  bool published() const { return published_; }
  // A calibration is published (or seeded) and no change has been noticed
  // since.
  bool current() const { return published_ && !changed_; }
  // Changes noticed since Initialize.
  uint32_t changes() const { return changes_; }

 private:
  struct Point {
    Eigen::Vector3f m = Eigen::Vector3f::Zero();
    int64_t t_ns = 0;
  };
  struct Fit {
    Eigen::Vector3f offset = Eigen::Vector3f::Zero();
    Eigen::Matrix3f matrix = Eigen::Matrix3f::Identity();
    float radius = 0.f;
    float coverage = 0.f;
    float residual_ut = 0.f;
    float centre_stddev_ut = 0.f;
  };

  // Whether `m` joined the set (new point or a refreshed one).
  bool AddPoint(int64_t t_ns, const Eigen::Vector3f& m);
  void DropPointsBefore(int64_t t_ns);
  // Sphere fit over the points mapped by `matrix`; false when degenerate.
  bool FitSphere(const Eigen::Matrix3f& matrix, Fit* fit) const;
  // Matrix of an ellipsoid fit over the points; false when degenerate or
  // outside the allowed deviation.
  bool FitEllipsoidMatrix(Eigen::Matrix3f* matrix) const;
  bool Acceptable(const Fit& fit) const;
  // Drops the points far from `fit`'s surface; true when any was dropped.
  bool DropOutliers(const Fit& fit);
  // Fits over the points; true when the result is to be published.
  bool Refit(int64_t t_ns);
  void WatchForChange(int64_t t_ns, const Eigen::Vector3f& m);

  ContinuousFitParameters parameters_;
  Point points_[kMaxPoints];
  int num_points_ = 0;
  // Published calibration.
  Eigen::Vector3f offset_ = Eigen::Vector3f::Zero();
  Eigen::Matrix3f matrix_ = Eigen::Matrix3f::Identity();
  float radius_ = 0.f;
  float centre_stddev_ut_ = 0.f;
  float residual_ut_ = 0.f;
  bool published_ = false;
  int64_t publish_ns_ = 0;
  // Soft-iron matrix the sphere fits work in.
  Eigen::Matrix3f working_matrix_ = Eigen::Matrix3f::Identity();
  // Change watch: running mean of the distance from the published surface.
  float watch_mean_ut_ = 0.f;
  int64_t watch_last_ns_ = 0;
  int64_t watch_above_since_ns_ = -1;
  bool watching_ = false;
  uint32_t changes_ = 0;
  bool changed_ = false;
};

// Writes the soft-iron matrix `w` into the algorithms' record (scale factors
// and the symmetric cross-axis terms) and returns the flags of what changed.
CalibrationUpdateFlags StoreSoftIron(const Eigen::Matrix3f& w, CalibrationDataThreeAxis* record);
// The matrix of a record's scale factors and cross-axis terms.
Eigen::Matrix3f SoftIronOf(const CalibrationDataThreeAxis& record);

}  // namespace online_calibration

#endif  // MOTION_CALIBRATION_ONLINE_CONTINUOUS_MAG_FIT_H_
