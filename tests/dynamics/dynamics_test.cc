/*
 * Checks the motion models against each other, against hand-worked values and against numerical
 * differentiation. Fixed states and samples are built by small helpers, and the table of factories
 * lets one test body run over the simple, zero-velocity and attitude-only models. The Jacobian
 * check perturbs a state, differentiates the error between the two states, and compares the result
 * column by column with the analytic matrix. Other tests pin down derivatives at rest, the
 * corrected gyroscope rate, the parts each reduced model holds constant, and the attitude-only
 * transition.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <functional>
#include <memory>

#include "motion/dynamics/sensor_pose_attitude_dynamics.h"
#include "motion/dynamics/sensor_pose_simple_dynamics.h"
#include "motion/dynamics/zero_velocity_attitude_dynamics.h"

namespace motion {
namespace dynamics {
namespace {

namespace si = common::state_index;
namespace ei = common::error_index;

common::MeasurementData Sample(const Eigen::Vector3f& gyro, const Eigen::Vector3f& accel) {
  common::MeasurementData m;
  m.gyro.data = gyro;
  m.accel.data = accel;
  return m;
}

// Zero everywhere except the scalar part of the quaternion, which is stored last: (0, 0, 0, 1) is
// the identity attitude, whereas four zeros would be no rotation at all.
StateVector RestState() {
  StateVector x = StateVector::Zero();
  x[si::kAttitude + 3] = 1.0;
  return x;
}

StateVector MovingState() {
  StateVector x;
  x << 1, -2, 3, 0.5, -0.25, 0.75, 0, 0, 0, 1, 0.02, -0.01, 0.03, 1.0, 0.1, -0.2, 0.05;
  // Overwrites the 0, 0, 0, 1 that only filled the attitude slots of the 17-value list. Unit
  // length matters because ErrorRate uses the conjugate as the inverse; here the norm is about
  // 0.966, so w becomes about 0.880.
  x.segment<4>(si::kAttitude) = Eigen::Vector4d(0.2, -0.4, 0.1, 0.85).normalized();
  return x;
}

// The state stores x, y, z, w, but Eigen's constructor takes w first, hence the index order.
Eigen::Quaterniond Attitude(const StateVector& x) {
  return Eigen::Quaterniond(x[si::kAttitude + 3], x[si::kAttitude], x[si::kAttitude + 1],
                            x[si::kAttitude + 2]);
}

// x (+) dx: the true state whose error against x is dx (attitude error on
// the right, as the filter injects it).
StateVector Perturb(const StateVector& x, const Eigen::Matrix<double, 16, 1>& dx) {
  StateVector t = x;
  // Position and velocity are adjacent, so one block of six covers both. The state has 17 entries
  // and the error 16, as attitude takes four numbers in one and three in the other; later parts
  // therefore need separate si and ei offsets.
  t.segment<6>(si::kPosition) += dx.segment<6>(ei::kPosition);
  const Eigen::Vector3d h = 0.5 * dx.segment<3>(ei::kAttitude);
  // Half the rotation vector is the small-angle vector part of a quaternion. An error of 1e-6 rad
  // gives 5e-7, and normalising restores unit length with only a second-order change.
  const Eigen::Quaterniond q = Attitude(x) * Eigen::Quaterniond(1, h.x(), h.y(), h.z()).normalized();
  t.segment<4>(si::kAttitude) << q.x(), q.y(), q.z(), q.w();
  t.segment<3>(si::kGyroBias) += dx.segment<3>(ei::kGyroBias);
  t[si::kMagInclination] += dx[ei::kMagInclination];
  t.segment<3>(si::kAccelBias) += dx.segment<3>(ei::kAccelBias);
  return t;
}

// Rate of the error between the true state t and the nominal state x when
// both follow the model: d/dt of (t - x), with the attitude error
// 2 vec(q^-1 q_t) differentiated through both quaternion derivatives.
Eigen::Matrix<double, 16, 1> ErrorRate(const SensorPoseDynamicsModelInterface& model,
                                       const StateVector& x, const StateVector& t,
                                       const common::MeasurementData& m) {
  StateVector fx, ft;
  model.ComputeStateDerivative(x, m, &fx);
  model.ComputeStateDerivative(t, m, &ft);
  auto quat = [](const StateVector& v) {
    return Eigen::Quaterniond(v[si::kAttitude + 3], v[si::kAttitude], v[si::kAttitude + 1],
                              v[si::kAttitude + 2]);
  };
  const Eigen::Quaterniond q_inv = Attitude(x).conjugate();
  const Eigen::Quaterniond qdot = quat(fx);
  const Eigen::Quaterniond qt_dot = quat(ft);
  const Eigen::Quaterniond a = q_inv * qt_dot;
  // The derivative of the inverse of q is -q^-1 qdot q^-1, so this term is subtracted from the one
  // above by the product rule.
  const Eigen::Quaterniond b = q_inv * qdot * q_inv * Attitude(t);
  Eigen::Matrix<double, 16, 1> e;
  e.segment<6>(ei::kPosition) = (ft - fx).segment<6>(si::kPosition);
  e.segment<3>(ei::kAttitude) = 2.0 * (a.vec() - b.vec());
  e.segment<3>(ei::kGyroBias) = (ft - fx).segment<3>(si::kGyroBias);
  e[ei::kMagInclination] = (ft - fx)[si::kMagInclination];
  e.segment<3>(ei::kAccelBias) = (ft - fx).segment<3>(si::kAccelBias);
  return e;
}

// Holds a factory rather than an instance, so each loop pass gets a fresh model and no setting
// carries over between tests. The name only labels failures.
struct ModelCase {
  const char* name;
  std::function<std::unique_ptr<SensorPoseDynamicsModelInterface>()> make;
};

const ModelCase kModels[] = {
    {"simple", [] { return std::make_unique<SensorPoseSimpleDynamics>(); }},
    {"zero_velocity", [] { return std::make_unique<ZeroVelocityAttitudeDynamics>(); }},
    {"attitude", [] { return std::make_unique<SensorPoseAttitudeDynamics>(); }},
};

TEST(DynamicsJacobianTest, MatchesNumericalDerivativeOfTheStateDerivative) {
  const StateVector x = MovingState();
  const common::MeasurementData m = Sample({0.3f, -0.5f, 0.8f}, {1.0f, -0.5f, 9.5f});
  for (const ModelCase& c : kModels) {
    const auto model = c.make();
    ErrorStateJacobian F;
    model->ComputeJacobian(x, m, &F);
    Eigen::Matrix<double, 16, 16> numeric;
    const double eps = 1e-6;
    for (int j = 0; j < 16; ++j) {
      Eigen::Matrix<double, 16, 1> dx = Eigen::Matrix<double, 16, 1>::Zero();
      dx[j] = eps;
      // Central difference: column j is the change in error rate per unit of error component j.
      // Stepping both ways cancels the even-order terms, leaving an error of order eps squared.
      numeric.col(j) =
          (ErrorRate(*model, x, Perturb(x, dx), m) - ErrorRate(*model, x, Perturb(x, -dx), m)) /
          (2 * eps);
    }
    EXPECT_LT((F.cast<double>() - numeric).cwiseAbs().maxCoeff(), 2e-5)
        << c.name << "\nanalytic\n" << F << "\nnumeric\n" << numeric;
  }
}

TEST(DynamicsTest, DerivativesAtRest) {
  SensorPoseSimpleDynamics simple;
  StateVector d;
  simple.ComputeStateDerivative(RestState(), Sample({0, 0, 0}, {0, 0, 9.81f}), &d);
  // 9.81f widened to double differs from 9.81 by about 2e-7.
  EXPECT_NEAR(d.segment<3>(si::kVelocity).norm(), 0.0, 1e-6);
  // With no measured specific force only gravity remains, and the identity attitude needs no
  // rotation, so exact equality holds.
  simple.ComputeStateDerivative(RestState(), Sample({0, 0, 0}, {0, 0, 0}), &d);
  EXPECT_EQ(d.segment<3>(si::kVelocity), Eigen::Vector3d(0, 0, -9.81));
  simple.SetGravity(9.80665);
  simple.ComputeStateDerivative(RestState(), Sample({0, 0, 0}, {0, 0, 0}), &d);
  EXPECT_EQ(d[si::kVelocity + 2], -9.80665);

  for (const ModelCase& c : kModels) {
    const auto model = c.make();
    // The quaternion derivative is half the product of attitude and rate, so 1 rad/s about z from
    // identity gives exactly 0.5 in z. The last seven entries, the biases and the magnetic
    // inclination, are modelled as constant.
    model->ComputeStateDerivative(RestState(), Sample({0, 0, 1}, {0, 0, 9.81f}), &d);
    EXPECT_EQ(Eigen::Vector4d(d.segment<4>(si::kAttitude)), Eigen::Vector4d(0, 0, 0.5, 0)) << c.name;
    EXPECT_TRUE(d.tail<7>().isZero(0)) << c.name;
  }
}

// The integrator forms the body rate in place for a model that says it is
// the corrected gyroscope reading: the model's own rate must be that, to
// the bit, and the one its quaternion derivative implies.
TEST(DynamicsTest, RateSaidToBeTheCorrectedGyroIsIt) {
  const common::MeasurementData m = Sample({0.3f, -0.5f, 0.8f}, {1.0f, -0.5f, 9.5f});
  const Eigen::Vector3d bias(0.02, -0.01, 0.03);
  for (const ModelCase& c : kModels) {
    const auto model = c.make();
    // Models that make no such claim are skipped, which is why the claim itself is asserted
    // separately after the loop.
    if (!model->RateIsCorrectedGyro()) continue;
    EXPECT_EQ(model->ComputeQuaternionRate(bias, m), CorrectedGyro(bias, m)) << c.name;
    QuaternionVector d;
    // At the identity attitude the vector part of the derivative is half the body rate, so
    // doubling it recovers the rate.
    model->ComputeQuaternionDerivative(QuaternionVector(0, 0, 0, 1), bias, m, &d);
    EXPECT_LT((2.0 * d.head<3>() - CorrectedGyro(bias, m)).norm(), 1e-15) << c.name;
  }
  // The attitude-only model, the one the exponential step serves, claims it.
  EXPECT_TRUE(SensorPoseAttitudeDynamics().RateIsCorrectedGyro());
}

TEST(DynamicsTest, ReducedModelsDropTheirParts) {
  const StateVector x = MovingState();
  const common::MeasurementData m = Sample({0.3f, -0.5f, 0.8f}, {1.0f, -0.5f, 9.5f});
  SensorPoseSimpleDynamics simple;
  ZeroVelocityAttitudeDynamics zero_velocity;
  SensorPoseAttitudeDynamics attitude;
  StateVector d_simple, d_zero, d_att;
  simple.ComputeStateDerivative(x, m, &d_simple);
  zero_velocity.ComputeStateDerivative(x, m, &d_zero);
  attitude.ComputeStateDerivative(x, m, &d_att);
  EXPECT_TRUE(d_zero.head<3>().isZero(0));
  // The last 14 of 17 entries start at velocity: this model freezes position only and otherwise
  // matches the simple one bit for bit.
  EXPECT_EQ(d_zero.tail<14>(), d_simple.tail<14>());
  EXPECT_TRUE(d_att.head<6>().isZero(0));
  EXPECT_EQ(d_att.segment<4>(si::kAttitude), d_simple.segment<4>(si::kAttitude));
  // Gravity does not reach the attitude-only model.
  attitude.SetGravity(1.0);
  StateVector d_att2;
  attitude.ComputeStateDerivative(x, m, &d_att2);
  EXPECT_EQ(d_att2, d_att);
}

// The attitude-only model writes its transition out; it is the one that
// the products of its Jacobian blocks give.
TEST(DynamicsTest, AttitudeTransitionMatchesTheProductsOfItsJacobians) {
  const StateVector x = MovingState();
  const common::MeasurementData m0 = Sample({0.3f, -0.5f, 0.8f}, {1.0f, -0.5f, 9.5f});
  const common::MeasurementData m_mid = Sample({0.4f, -0.2f, 1.1f}, {0.f, 0.f, 9.8f});
  const common::MeasurementData m_end = Sample({-0.6f, 0.1f, 1.5f}, {0.f, 0.f, 9.8f});
  SensorPoseAttitudeDynamics attitude;
  StateVector delta;
  attitude.ComputeStateDerivative(x, m0, &delta);
  // The longest step makes higher powers of h visible; at 0.001 a term in h squared is only around
  // 1e-6, close to the tolerance.
  for (const double h : {0.001, 0.01, 0.2}) {
    BlockMatrix written, from_jacobians;
    attitude.ComputeTransitionBlocks(x, delta, h, m0, m_mid, m_end, &written);
    // The qualified name bypasses virtual dispatch and runs the base class version on the same
    // object. An unqualified call would compare the override with itself.
    attitude.SensorPoseDynamicsModelInterface::ComputeTransitionBlocks(x, delta, h, m0, m_mid,
                                                                       m_end, &from_jacobians);
    EXPECT_EQ(written.block_mask(), from_jacobians.block_mask()) << h;
    EXPECT_TRUE(written.ToDense().isApprox(from_jacobians.ToDense(), 1e-6f)) << h;
  }
}

}  // namespace
}  // namespace dynamics
}  // namespace motion
