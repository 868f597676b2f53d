#include <Eigen/Geometry>

#include "motion/dynamics/sensor_pose_attitude_dynamics.h"
#include "motion/dynamics/sensor_pose_simple_dynamics.h"
#include "motion/dynamics/zero_velocity_attitude_dynamics.h"

namespace motion {
namespace dynamics {
namespace {

namespace si = common::state_index;

Eigen::Matrix3f Skew(const Eigen::Vector3f& v) {
  Eigen::Matrix3f m;
  m << 0.f, -v.z(), v.y(), v.z(), 0.f, -v.x(), -v.y(), v.x(), 0.f;
  return m;
}

// Quaternion derivative 1/2 q (x) (w, 0) in x, y, z, w order.
template <typename Q, typename D>
void QuaternionDerivative(const Q& q, const Eigen::Vector3d& bias,
                          const common::MeasurementData& sample, D&& d) {
  const Eigen::Vector3d w = sample.gyro.data.cast<double>() - bias;
  const double qx = q[0], qy = q[1], qz = q[2], qw = q[3];
  d[0] = 0.5 * (qw * w.x() + qy * w.z() - qz * w.y());
  d[1] = 0.5 * (qw * w.y() + qz * w.x() - qx * w.z());
  d[2] = 0.5 * (qw * w.z() + qx * w.y() - qy * w.x());
  d[3] = 0.5 * (-qx * w.x() - qy * w.y() - qz * w.z());
}

void AttitudeDerivative(const StateVector& x, const common::MeasurementData& sample,
                        StateVector* derivative) {
  QuaternionDerivative(x.segment<4>(si::kAttitude), x.segment<3>(si::kGyroBias), sample,
                       derivative->segment<4>(si::kAttitude));
}

// Blocks of the error-state layout of BlockMatrix.
constexpr int kPositionBlock = 0;
constexpr int kVelocityBlock = 1;
constexpr int kAttitudeBlock = 2;
constexpr int kGyroBiasBlock = 3;
constexpr int kAccelBiasBlock = 5;

// Blocks (6-8, 6-8) = -[w_c]x and (6-8, 9-11) = -I.
void AttitudeJacobian(const StateVector& x, const common::MeasurementData& sample,
                      BlockMatrix* F) {
  const Eigen::Vector3f w = sample.gyro.data - x.segment<3>(si::kGyroBias).cast<float>();
  F->SetBlock(kAttitudeBlock, kAttitudeBlock, -Skew(w));
  F->SetBlock(kAttitudeBlock, kGyroBiasBlock, -Eigen::Matrix3f::Identity());
}

// The strapdown blocks, with or without the position following the
// velocity.
void StrapdownJacobian(const StateVector& x, const common::MeasurementData& sample,
                       bool position_follows_velocity, BlockMatrix* F) {
  F->Clear();
  const Eigen::Quaterniond q(x[si::kAttitude + 3], x[si::kAttitude], x[si::kAttitude + 1],
                             x[si::kAttitude + 2]);
  const Eigen::Matrix3f R = q.toRotationMatrix().cast<float>();
  const Eigen::Vector3f a = sample.accel.data - x.segment<3>(si::kAccelBias).cast<float>();
  if (position_follows_velocity) {
    F->SetBlock(kPositionBlock, kVelocityBlock, Eigen::Matrix3f::Identity());
  }
  // The attitude error is a body-frame rotation on the right of q, so the
  // rotated specific force R exp([dtheta]x) a_c changes by -R [a_c]x dtheta.
  F->SetBlock(kVelocityBlock, kAttitudeBlock, -R * Skew(a));
  F->SetBlock(kVelocityBlock, kAccelBiasBlock, -R);
  AttitudeJacobian(x, sample, F);
}

}  // namespace

void SensorPoseDynamicsModelInterface::ComputeTransitionBlocks(
    const StateVector& x, const StateVector& delta, double h, const common::MeasurementData& m0,
    const common::MeasurementData& m_mid, const common::MeasurementData& m_end,
    BlockMatrix* M) const {
  BlockMatrix F1, F23, F4;
  ComputeJacobianBlocks(x, m0, &F1);
  ComputeJacobianBlocks(x + (0.5 * h) * delta, m_mid, &F23);
  ComputeJacobianBlocks(x + h * delta, m_end, &F4);
  const float hf = static_cast<float>(h);
  const float half_h = static_cast<float>(h / 2);
  BlockMatrix K2, K3, K4;
  K2.SetProductUpdate(F23, half_h, F1);
  K3.SetProductUpdate(F23, half_h, K2);
  K4.SetProductUpdate(F4, hf, K3);
  *M = F1;
  M->AddScaled(2.f, K2);
  M->AddScaled(2.f, K3);
  M->AddScaled(1.f, K4);
  M->Scale(hf / 6.f);
}

void SensorPoseSimpleDynamics::ComputeStateDerivative(const StateVector& x,
                                                      const common::MeasurementData& sample,
                                                      StateVector* derivative) const {
  derivative->setZero();
  derivative->segment<3>(si::kPosition) = x.segment<3>(si::kVelocity);
  // v' = v + w t + u x t with t = 2 (u x v): the rotation of a_c by q.
  const Eigen::Vector3d a = sample.accel.data.cast<double>() - x.segment<3>(si::kAccelBias);
  const Eigen::Vector3d u = x.segment<3>(si::kAttitude);
  const double qw = x[si::kAttitude + 3];
  const Eigen::Vector3d t = 2.0 * u.cross(a);
  const Eigen::Vector3d rotated = a + qw * t + u.cross(t);
  derivative->segment<3>(si::kVelocity) = rotated - Eigen::Vector3d(0.0, 0.0, gravity_mps2_);
  AttitudeDerivative(x, sample, derivative);
}

void SensorPoseSimpleDynamics::ComputeJacobian(const StateVector& x,
                                               const common::MeasurementData& sample,
                                               ErrorStateJacobian* F) const {
  BlockMatrix blocks;
  ComputeJacobianBlocks(x, sample, &blocks);
  *F = blocks.ToDense();
}

void SensorPoseSimpleDynamics::ComputeJacobianBlocks(const StateVector& x,
                                                     const common::MeasurementData& sample,
                                                     BlockMatrix* F) const {
  StrapdownJacobian(x, sample, /*position_follows_velocity=*/true, F);
}

void ZeroVelocityAttitudeDynamics::ComputeStateDerivative(const StateVector& x,
                                                          const common::MeasurementData& sample,
                                                          StateVector* derivative) const {
  SensorPoseSimpleDynamics::ComputeStateDerivative(x, sample, derivative);
  derivative->segment<3>(si::kPosition).setZero();
}

void ZeroVelocityAttitudeDynamics::ComputeJacobian(const StateVector& x,
                                                   const common::MeasurementData& sample,
                                                   ErrorStateJacobian* F) const {
  BlockMatrix blocks;
  ComputeJacobianBlocks(x, sample, &blocks);
  *F = blocks.ToDense();
}

void ZeroVelocityAttitudeDynamics::ComputeJacobianBlocks(const StateVector& x,
                                                         const common::MeasurementData& sample,
                                                         BlockMatrix* F) const {
  StrapdownJacobian(x, sample, /*position_follows_velocity=*/false, F);
}

void SensorPoseAttitudeDynamics::ComputeStateDerivative(const StateVector& x,
                                                        const common::MeasurementData& sample,
                                                        StateVector* derivative) const {
  derivative->setZero();
  AttitudeDerivative(x, sample, derivative);
}

void SensorPoseAttitudeDynamics::ComputeQuaternionDerivative(const QuaternionVector& q,
                                                            const Eigen::Vector3d& bias,
                                                            const common::MeasurementData& sample,
                                                            QuaternionVector* derivative) const {
  QuaternionDerivative(q, bias, sample, *derivative);
}

void SensorPoseAttitudeDynamics::ComputeJacobian(const StateVector& x,
                                                 const common::MeasurementData& sample,
                                                 ErrorStateJacobian* F) const {
  BlockMatrix blocks;
  ComputeJacobianBlocks(x, sample, &blocks);
  *F = blocks.ToDense();
}

// The Jacobians are F = [W -I] on the attitude rows, W = -[w_c]x: with
// K = [K_a K_g] (over the attitude and the gyroscope bias),
// F (I + s K) = [W + s W K_a, -I + s W K_g]. The gyroscope bias does not
// move, so the three Jacobians differ by their records only. The 3x3
// blocks are held with a fourth, zero row, so that each column is one
// vector register.
void SensorPoseAttitudeDynamics::ComputeTransitionBlocks(
    const StateVector& x, const StateVector& /*delta*/, double h,
    const common::MeasurementData& m0, const common::MeasurementData& m_mid,
    const common::MeasurementData& m_end, BlockMatrix* M) const {
  using Block = Eigen::Matrix<float, 4, 3>;
  const Eigen::Vector3f bias = x.segment<3>(si::kGyroBias).cast<float>();
  const auto minus_skew = [&bias](const common::MeasurementData& m) {
    Block b;
    b.topRows<3>() = -Skew(m.gyro.data - bias);
    b.row(3).setZero();
    return b;
  };
  const Block W1 = minus_skew(m0);
  const Block W2 = minus_skew(m_mid);
  const Block W4 = minus_skew(m_end);
  const float hf = static_cast<float>(h);
  const Block half_h_W2 = static_cast<float>(h / 2) * W2;
  const Block h_W4 = hf * W4;
  Block minus_I = Block::Zero();
  minus_I.topRows<3>() = -Eigen::Matrix3f::Identity();
  const Block K2a = W2 + half_h_W2.lazyProduct(W1.topRows<3>());
  const Block K2g = minus_I - half_h_W2;
  const Block K3a = W2 + half_h_W2.lazyProduct(K2a.topRows<3>());
  const Block K3g = minus_I + half_h_W2.lazyProduct(K2g.topRows<3>());
  const Block K4a = W4 + h_W4.lazyProduct(K3a.topRows<3>());
  const Block K4g = minus_I + h_W4.lazyProduct(K3g.topRows<3>());
  const float scale = hf / 6.f;
  const Block Ma = scale * (((W1 + 2.f * K2a) + 2.f * K3a) + K4a);
  const Block Mg = scale * (((minus_I + 2.f * K2g) + 2.f * K3g) + K4g);
  M->Clear();
  M->SetBlock(kAttitudeBlock, kAttitudeBlock, Ma.topRows<3>());
  M->SetBlock(kAttitudeBlock, kGyroBiasBlock, Mg.topRows<3>());
}

// With R0 and R1 the body-to-world rotations of x0 and x1 and the error
// equation d' = -[w]x d - b, the transition of d is A = R1^T R0 and that of
// the bias -integral of R1^T R(s) ds, here -h/2 (A + I).
void SensorPoseAttitudeDynamics::ComputeTransitionBetween(const StateVector& x0,
                                                          const StateVector& x1, double h,
                                                          BlockMatrix* M) const {
  const auto quaternion = [](const StateVector& x) {
    return Eigen::Quaterniond(x[si::kAttitude + 3], x[si::kAttitude], x[si::kAttitude + 1],
                              x[si::kAttitude + 2]);
  };
  const Eigen::Matrix3d A =
      (quaternion(x1).conjugate() * quaternion(x0)).normalized().toRotationMatrix();
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  M->Clear();
  M->SetBlock(kAttitudeBlock, kAttitudeBlock, (A - I).cast<float>());
  M->SetBlock(kAttitudeBlock, kGyroBiasBlock, (-0.5 * h * (A + I)).cast<float>());
}

void SensorPoseAttitudeDynamics::ComputeJacobianBlocks(const StateVector& x,
                                                       const common::MeasurementData& sample,
                                                       BlockMatrix* F) const {
  F->Clear();
  AttitudeJacobian(x, sample, F);
}

}  // namespace dynamics
}  // namespace motion
