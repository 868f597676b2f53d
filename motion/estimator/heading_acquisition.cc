/*
 * Sums the unit vectors of the turns that the samples give, so that one sum yields both the mean
 * turn and how well the samples agree. Start arms the acquisition; Add then feeds it, restarts the
 * run on an unusable sample, and disarms it once a full run agrees.
 */
#include "motion/estimator/heading_acquisition.h"

#include <cmath>

namespace motion {
namespace estimator {

HeadingAcquisition::HeadingAcquisition(int samples, double min_resultant)
    : samples_(samples > 0 ? samples : 1), min_resultant_(min_resultant) {}

void HeadingAcquisition::Start() {
  pending_ = true;
  Restart();
}

void HeadingAcquisition::Restart() {
  count_ = 0;
  sum_.setZero();
}

bool HeadingAcquisition::Add(const Eigen::Quaterniond& attitude, const Eigen::Vector3f& field,
                             const Eigen::Vector3d& reference, bool consistent,
                             double* turn_rad) {
  if (!pending_) return false;
  const Eigen::Vector3d measured = attitude * field.cast<double>();
  const double horizontal = std::hypot(measured.x(), measured.y());
  if (!consistent || !(horizontal > 0.0) || !measured.allFinite()) {
    Restart();
    return false;
  }
  const double turn =
      std::atan2(reference.y(), reference.x()) - std::atan2(measured.y(), measured.x());
  // Adding unit vectors makes a turn that is off by a full circle, as the difference of two atan2
  // values can be, count the same.
  sum_ += Eigen::Vector2d(std::cos(turn), std::sin(turn));
  if (++count_ < samples_) return false;
  // Equal turns give 1; two turns 90 deg apart give 1.414 / 2 = 0.707, which a limit of 0.99
  // refuses.
  const bool agreed = sum_.norm() / count_ >= min_resultant_;
  if (agreed) {
    *turn_rad = std::atan2(sum_.y(), sum_.x());
    pending_ = false;
  }
  Restart();
  return agreed;
}

Eigen::Quaterniond TurnedAboutVertical(const Eigen::Quaterniond& attitude, double turn_rad) {
  return (Eigen::Quaterniond(Eigen::AngleAxisd(turn_rad, Eigen::Vector3d::UnitZ())) * attitude)
      .normalized();
}

}  // namespace estimator
}  // namespace motion
