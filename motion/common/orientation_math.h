// Rotations from vector observations (TRIAD), attitude from accelerometer
// and magnetometer samples, and the magnetic inclination.
//
// Reference frame: z up, horizontal magnetic field along +y, x completing a
// right-handed frame (east when y is magnetic north).
#ifndef MOTION_COMMON_ORIENTATION_MATH_H_
#define MOTION_COMMON_ORIENTATION_MATH_H_

#include <Eigen/Core>

namespace motion {
namespace common {

// False, with an error line, when either norm is below 0.001.
bool CheckNorms(const Eigen::Vector3f& accel, const Eigen::Vector3f& mag);

// Columns p, p x q, p x (p x q), each normalised. False when p and q are
// within about 5 degrees of parallel.
bool Triad(const Eigen::Vector3f& p, const Eigen::Vector3f& q, Eigen::Matrix3f* rotation);

// Rotation taking the (a1, a2) frame onto the (b1, b2) frame.
bool TriadRotation(const Eigen::Vector3f& a1, const Eigen::Vector3f& b1,
                   const Eigen::Vector3f& a2, const Eigen::Vector3f& b2,
                   Eigen::Matrix3f* rotation);

// Rotation from the reference frame into the sensor frame, and the unit
// field in the reference frame at the measured dip.
bool AttitudeFromAccelMag(const Eigen::Vector3f& accel, const Eigen::Vector3f& mag,
                          Eigen::Vector3f* world_field, Eigen::Matrix3f* rotation);

// As above with a given reference field direction.
bool AttitudeFromAccelMagAndField(const Eigen::Vector3f& accel, const Eigen::Vector3f& mag,
                                  const Eigen::Vector3f& field, Eigen::Matrix3f* rotation);

// Tilt-only attitude with a substitute field direction.
bool AttitudeFromAccelerometer(const Eigen::Vector3f& accel, Eigen::Matrix3f* rotation);

// Dip angle acos(a . m) - pi/2, positive when the field points downward.
bool Inclination(const Eigen::Vector3f& accel, const Eigen::Vector3f& mag, double* angle);

// Table lookup over x in [0.1, 100] on a log scale, divided by x^2.
float ScaledLogTableLookup(float x);

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_ORIENTATION_MATH_H_
