// Takes the heading in from magnetometer samples while it is unknown: at a
// start with a raw magnetometer (the tilt comes from the accelerometer at
// once), or after a calibration change that moved the heading reference.
// Each sample gives the turn about the world vertical that brings the
// measured field, seen through the current attitude, onto the reference
// field; the turn is taken once an unbroken run of samples that look like
// the Earth's field agree on it (a raw field turns with the device and
// scatters them).
#ifndef MOTION_ESTIMATOR_HEADING_ACQUISITION_H_
#define MOTION_ESTIMATOR_HEADING_ACQUISITION_H_

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace motion {
namespace estimator {

class HeadingAcquisition {
 public:
  // Runs of `samples` samples whose mean resultant length (of the unit
  // vectors of their turns) reaches `min_resultant`: 0.99 is a spread of
  // about 8 deg.
  explicit HeadingAcquisition(int samples = 5, double min_resultant = 0.99);

  // The heading is unknown from now on.
  void Start();
  bool pending() const { return pending_; }

  // Adds a sample while pending: `attitude` body to world, `field` in the
  // body, `reference` the field in the world (east-north-up); `consistent`
  // whether the sample looks like the Earth's field (norm and dip). True,
  // with the turn (rad, counter-clockwise about up) in `turn_rad`, when the
  // run agrees; the acquisition then ends. A sample that is not consistent
  // restarts the run; so does a run that does not agree.
  bool Add(const Eigen::Quaterniond& attitude, const Eigen::Vector3f& field,
           const Eigen::Vector3d& reference, bool consistent, double* turn_rad);

 private:
  void Restart();

  int samples_;
  double min_resultant_;
  bool pending_ = false;
  int count_ = 0;
  Eigen::Vector2d sum_ = Eigen::Vector2d::Zero();
};

// `attitude` (body to world) turned by `turn_rad` about the world vertical.
Eigen::Quaterniond TurnedAboutVertical(const Eigen::Quaterniond& attitude, double turn_rad);

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_HEADING_ACQUISITION_H_
