#include "motion/integrator/runge_kutta4_integrator.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/QR>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "motion/common/sqrt_extended_kalman_filter.h"
#include "motion/dynamics/sensor_pose_attitude_dynamics.h"
#include "motion/dynamics/sensor_pose_simple_dynamics.h"
#include "motion/dynamics/zero_velocity_attitude_dynamics.h"
#include "motion/dynamics/block_matrix.h"
#include "motion/integrator/attitude_block_factor.h"
#include "tests/support/numerics_test_util.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace integrator {
namespace {

namespace si = common::state_index;
using dynamics::BlockMatrix;
using keelmark_test::Matrix16d;
using keelmark_test::RelativeError;

constexpr int64_t kMs = 1000000;

// The strapdown model, recording the sample time of every derivative call.
class RecordingDynamics : public dynamics::SensorPoseSimpleDynamics {
 public:
  void ComputeStateDerivative(const dynamics::StateVector& x, const common::MeasurementData& m,
                              dynamics::StateVector* d) const override {
    sample_times.push_back(m.timestamp_ns);
    SensorPoseSimpleDynamics::ComputeStateDerivative(x, m, d);
  }
  mutable std::vector<int64_t> sample_times;
};

SampleQueue Samples(const std::vector<int64_t>& times_ns, const Eigen::Vector3f& gyro,
                    const Eigen::Vector3f& accel) {
  SampleQueue q;
  for (int64_t t : times_ns) {
    common::MeasurementData m;
    m.timestamp_ns = t;
    m.gyro.data = gyro;
    m.accel.data = accel;
    q.push_back(m);
  }
  return q;
}

TEST(RungeKutta4IntegratorTest, StepsOverTheQueue) {
  struct Case {
    std::vector<int64_t> times_ms;
    bool interpolate;
    int samples_per_step;
    bool ok;
    int steps;
    int64_t final_ms;
    std::vector<int64_t> derivative_times_ms;  // sample times seen by the model
  };
  const Case cases[] = {
      {{0, 10, 20}, false, 3, true, 1, 20, {0, 10, 10, 20}},
      {{0, 10, 20, 30}, false, 3, true, 1, 20, {0, 10, 10, 20}},
      {{0, 10, 20, 30, 40}, false, 3, true, 2, 40, {0, 10, 10, 20, 20, 30, 30, 40}},
      {{0, 10}, false, 3, false, 0, 0, {}},
      // Interpolated midpoints, one step per record interval.
      {{0, 10, 30}, true, 2, true, 2, 30, {0, 5, 5, 10, 10, 20, 20, 30}},
      // A step that would need a record beyond the queue is not made.
      {{0, 10}, false, 2, false, 0, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> times;
    for (int64_t t : c.times_ms) times.push_back(t * kMs);
    RungeKutta4Integrator integrator(c.interpolate, static_cast<int8_t>(c.samples_per_step));
    RecordingDynamics model;
    common::PoseState initial, final_state;
    initial.timestamp_ns = -1;
    EXPECT_EQ(integrator.Integrate(model, Samples(times, {0, 0, 0.5f}, {0, 0, 9.81f}), nullptr,
                                   initial, &final_state),
              c.ok)
        << c.times_ms.size() << " records";
    EXPECT_EQ(final_state.timestamp_ns, c.steps > 0 ? c.final_ms * kMs : -1);
    std::vector<int64_t> seen;
    for (int64_t t : model.sample_times) seen.push_back(t / kMs);
    EXPECT_EQ(seen, c.derivative_times_ms) << c.times_ms.size() << " records";
    EXPECT_EQ(integrator.GetSamplesPerStep(), c.samples_per_step);
    if (c.steps > 0 && !c.interpolate) {
      EXPECT_FLOAT_EQ(integrator.GetLastStepRateHz(), 50.f);
    }
  }
}

TEST(RungeKutta4IntegratorTest, NonPositiveStepFailsAfterTheStepsTaken) {
  dynamics::SensorPoseSimpleDynamics model;
  // Exponential two-record steps of the attitude, the factor once per
  // interval: a loop of their own.
  dynamics::SensorPoseAttitudeDynamics attitude;
  const ProcessNoise q = ProcessNoise::Constant(1e-4f);
  struct Case {
    std::vector<int64_t> times_ms;
    int position;
    int64_t final_ms;
    bool exponential;
  };
  const Case cases[] = {{{0, 10, 0}, 0, -1, false},
                        {{0, 10, 20, 20, 20}, 2, 20, false},
                        {{0, 0}, 0, -1, true},
                        {{0, 10, 20, 20}, 2, 20, true}};
  for (const Case& c : cases) {
    std::vector<int64_t> times;
    for (int64_t t : c.times_ms) times.push_back(t * kMs);
    RungeKutta4Integrator integrator =
        c.exponential ? RungeKutta4Integrator(true, 2, false, 0.05, /*exponential=*/true)
                      : RungeKutta4Integrator(false, 3);
    common::PoseState initial, final_state;
    initial.timestamp_ns = -kMs;
    keelmark_test::LogCapture capture;
    const SampleQueue samples = Samples(times, {0, 0, 0}, {0, 0, 9.81f});
    EXPECT_FALSE(c.exponential ? integrator.Integrate(attitude, samples, &q, initial, &final_state)
                               : integrator.Integrate(model, samples, nullptr, initial,
                                                      &final_state));
    EXPECT_EQ(final_state.timestamp_ns, c.final_ms * kMs);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 'E');
    EXPECT_EQ(lines[0].message,
              "The current integration time step h equals 0 seconds at position i = " +
                  std::to_string(c.position) +
                  " in the calibrated IMU measurements vector. The function returns false since "
                  "the time step must be positive.");
  }
}

TEST(RungeKutta4IntegratorTest, TooFewSamplesPerStepIsRefused) {
  RungeKutta4Integrator integrator(true, 1);
  dynamics::SensorPoseSimpleDynamics model;
  common::PoseState initial, final_state;
  keelmark_test::LogCapture capture;
  EXPECT_FALSE(integrator.Integrate(model, Samples({0, 10 * kMs}, {0, 0, 0}, {0, 0, 9.81f}),
                                    nullptr, initial, &final_state));
  EXPECT_EQ(final_state.timestamp_ns, 0);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].message.rfind("FATAL ERROR. ", 0), 0u);
}

TEST(RungeKutta4IntegratorDeathTest, FinalStateIsRequired) {
  RungeKutta4Integrator integrator(false, 3);
  dynamics::SensorPoseSimpleDynamics model;
  EXPECT_DEATH(integrator.Integrate(model, SampleQueue(), nullptr, common::PoseState(), nullptr),
               "Check failed: final_state != nullptr");
}

TEST(RungeKutta4IntegratorTest, ConstantRateRotationAndPositionHeldMotion) {
  // 1 rad/s about z for 20 steps of 20 ms: the quaternion is exact to the
  // order of the method, and the constant tilt-free specific force 1 m/s^2
  // along x (plus gravity) accelerates along the rotating x axis.
  std::vector<int64_t> times;
  for (int i = 0; i <= 40; ++i) times.push_back(i * 10 * kMs);
  const SampleQueue samples = Samples(times, {0, 0, 1.f}, {0, 0, 9.81f});
  RungeKutta4Integrator integrator(false, 3);
  dynamics::SensorPoseSimpleDynamics simple;
  common::PoseState initial, final_state;
  ASSERT_TRUE(integrator.Integrate(simple, samples, nullptr, initial, &final_state));
  const double angle = 0.4;
  EXPECT_NEAR(final_state.state[si::kAttitude + 2], std::sin(angle / 2), 1e-10);
  EXPECT_NEAR(final_state.state[si::kAttitude + 3], std::cos(angle / 2), 1e-10);
  EXPECT_NEAR(final_state.state.segment<3>(si::kVelocity).norm(), 0.0, 1e-5);

  // Position held while the velocity follows the accelerometer.
  initial.state.segment<3>(si::kPosition) << 1, 2, 3;
  initial.state.segment<3>(si::kVelocity) << 0.5, 0, 0;
  dynamics::ZeroVelocityAttitudeDynamics zero_velocity;
  const SampleQueue pushing = Samples(times, {0, 0, 0}, {2.f, 0, 9.81f});
  ASSERT_TRUE(integrator.Integrate(zero_velocity, pushing, nullptr, initial, &final_state));
  EXPECT_EQ(final_state.state.segment<3>(si::kPosition), Eigen::Vector3d(1, 2, 3));
  EXPECT_NEAR(final_state.state[si::kVelocity], 0.5 + 2.0 * 0.4, 1e-6);

  // The attitude-only model steps its quaternion alone, as the strapdown
  // model steps it; every other element stays as it was.
  initial.state.segment<3>(si::kGyroBias) << 0.01, -0.02, 0.03;
  dynamics::SensorPoseAttitudeDynamics attitude;
  common::PoseState rotated;
  ASSERT_TRUE(integrator.Integrate(simple, samples, nullptr, initial, &final_state));
  ASSERT_TRUE(integrator.Integrate(attitude, samples, nullptr, initial, &rotated));
  EXPECT_EQ(rotated.state.segment<4>(si::kAttitude), final_state.state.segment<4>(si::kAttitude));
  rotated.state.segment<4>(si::kAttitude) = initial.state.segment<4>(si::kAttitude);
  EXPECT_EQ(rotated.state, initial.state);
}

// Double-precision reference of the transition matrix of one step.
Matrix16d ReferenceTransition(const dynamics::SensorPoseDynamicsModelInterface& model,
                              const dynamics::StateVector& x, const dynamics::StateVector& delta,
                              double h, const SampleQueue& s) {
  auto J = [&](const dynamics::StateVector& at, const common::MeasurementData& m) {
    dynamics::ErrorStateJacobian F;
    model.ComputeJacobian(at, m, &F);
    return Matrix16d(F.cast<double>());
  };
  const Matrix16d I = Matrix16d::Identity();
  const Matrix16d K1 = J(x, s[0]);
  const Matrix16d F2 = J(x + 0.5 * h * delta, s[1]);
  const Matrix16d K2 = F2 * (I + 0.5 * h * K1);
  const Matrix16d K3 = F2 * (I + 0.5 * h * K2);
  const Matrix16d K4 = J(x + h * delta, s[2]) * (I + h * K3);
  return I + h / 6.0 * (K1 + 2 * K2 + 2 * K3 + K4);
}

TEST(RungeKutta4IntegratorTest, FactorPropagationMatchesPhiPPhiTransposedPlusNoise) {
  std::mt19937 rng(17);
  const SampleQueue samples = Samples({0, 10 * kMs, 20 * kMs}, {0.4f, -0.7f, 1.1f}, {1.5f, -2.f, 9.f});
  dynamics::SensorPoseSimpleDynamics simple;
  dynamics::SensorPoseAttitudeDynamics attitude;
  const dynamics::SensorPoseDynamicsModelInterface* models[] = {&simple, &attitude};
  std::uniform_real_distribution<float> rate(1e-4f, 1e-1f);
  for (const auto* model : models) {
    for (int trial = 0; trial < 6; ++trial) {
      common::PoseState initial;
      initial.state << 1, 2, 3, 0.5, -0.5, 0.2, 0, 0, 0, 1, 0.01, 0.02, -0.03, 1.0, 0.1, 0.2, -0.1;
      initial.state.segment<4>(si::kAttitude) = Eigen::Vector4d(0.3, -0.1, 0.5, 0.8).normalized();
      const Matrix16d P = keelmark_test::RandomCovariance(&rng);
      ASSERT_TRUE(common::SetCovariance(&initial, P));
      if (trial % 2 == 1) {
        // A factor that is not triangular (as after an error reset).
        initial.sqrt_covariance = (keelmark_test::RandomOrthogonal(&rng) *
                                   initial.sqrt_covariance.cast<double>()).cast<float>();
        initial.sqrt_covariance_is_upper = false;
      }
      ProcessNoise q = ProcessNoise::Zero();
      if (trial >= 2) {
        for (int i = 0; i < 16; ++i) q[i] = rate(rng);
      }
      RungeKutta4Integrator integrator(false, 3);
      common::PoseState final_state;
      ASSERT_TRUE(integrator.Integrate(*model, samples, &q, initial, &final_state));
      EXPECT_TRUE(final_state.sqrt_covariance_is_upper);
      EXPECT_TRUE(keelmark_test::IsUpperTriangular(final_state.sqrt_covariance));

      // Delta of the step from the state propagation itself.
      const double h = 0.02;
      const dynamics::StateVector delta = (final_state.state - initial.state) / h;
      const Matrix16d Phi = ReferenceTransition(*model, initial.state, delta, h, samples);
      const Matrix16d expected =
          Phi * P * Phi.transpose() + Matrix16d(h * q.cast<double>().asDiagonal());
      EXPECT_LT(RelativeError(common::GetCovariance(final_state), expected), 2e-5)
          << "trial " << trial;
    }
  }
}

// The attitude-only dynamics move the states from the attitude on; with a
// factor that keeps position and velocity apart and no noise on them only
// that block is propagated. Noise on the held states or a factor that is
// not triangular take the whole state. Every case gives Phi P Phi^T + h Q
// and leaves the held states' part of the factor as it was when they have
// no noise; one integrator runs them all, switching between its plans. It
// reports the block it confined the change of the factor to.
TEST(RungeKutta4IntegratorTest, AttitudeDynamicsPropagateTheirBlockLikeTheWholeState) {
  constexpr int kOffset = common::error_index::kAttitude;
  std::mt19937 rng(31);
  const SampleQueue samples = Samples({0, 10 * kMs, 20 * kMs}, {0.4f, -0.7f, 1.1f}, {1.5f, -2.f, 9.f});
  dynamics::SensorPoseAttitudeDynamics attitude;
  RungeKutta4Integrator integrator(false, 3);
  struct Case {
    bool noise_on_held_states;
    bool upper;
    // Noise on the states below this one only.
    int noise_end;
  };
  for (const Case c : {Case{false, true, 16}, Case{true, true, 16}, Case{false, false, 16},
                       Case{false, true, 16}, Case{false, true, 13}, Case{false, true, kOffset}}) {
    common::PoseState initial;
    initial.state.segment<4>(si::kAttitude) = Eigen::Vector4d(0.3, -0.1, 0.5, 0.8).normalized();
    initial.state.segment<3>(si::kGyroBias) << 0.01, 0.02, -0.03;
    const Matrix16d P = keelmark_test::RandomSplitCovariance(&rng, kOffset);
    ASSERT_TRUE(common::SetCovariance(&initial, P));
    if (!c.upper) {
      // A rotation within the block: still split, no longer triangular.
      using Block = Eigen::Matrix<double, 16 - kOffset, 16 - kOffset>;
      const Block random = keelmark_test::RandomOrthogonal(&rng).topLeftCorner<16 - kOffset, 16 - kOffset>();
      Matrix16d q = Matrix16d::Identity();
      q.bottomRightCorner<16 - kOffset, 16 - kOffset>() = random.householderQr().householderQ();
      initial.sqrt_covariance = (q * initial.sqrt_covariance.cast<double>()).cast<float>();
      initial.sqrt_covariance_is_upper = false;
    }
    ProcessNoise q = ProcessNoise::Zero();
    std::uniform_real_distribution<float> rate(1e-4f, 1e-1f);
    for (int i = c.noise_on_held_states ? 0 : kOffset; i < c.noise_end; ++i) q[i] = rate(rng);
    common::PoseState final_state;
    ASSERT_TRUE(integrator.Integrate(attitude, samples, &q, initial, &final_state));
    EXPECT_TRUE(final_state.sqrt_covariance_is_upper);
    EXPECT_TRUE(keelmark_test::IsUpperTriangular(final_state.sqrt_covariance));
    const double h = 0.02;
    const dynamics::StateVector delta = (final_state.state - initial.state) / h;
    const Matrix16d Phi = ReferenceTransition(attitude, initial.state, delta, h, samples);
    const Matrix16d expected = Phi * P * Phi.transpose() + Matrix16d(h * q.cast<double>().asDiagonal());
    EXPECT_LT(RelativeError(common::GetCovariance(final_state), expected), 2e-5)
        << "noise on held states " << c.noise_on_held_states << " upper " << c.upper
        << " noise end " << c.noise_end;
    const bool whole = c.noise_on_held_states || !c.upper;
    EXPECT_EQ(integrator.LastPropagatedStates().offset, whole ? 0 : kOffset);
    EXPECT_EQ(integrator.LastPropagatedStates().size, whole ? 16 : 16 - kOffset);
    if (!c.noise_on_held_states) {
      EXPECT_EQ(final_state.sqrt_covariance.topRows<kOffset>(),
                initial.sqrt_covariance.topRows<kOffset>());
    }
  }
}

// Factor every second step: the state advances on every step; the factor
// waits for the second step of a pair and is then propagated over both, the
// record between them as midpoint, which is the one step over three records
// (the attitude dynamics' Jacobian does not depend on the attitude, so both
// evaluate the same Jacobians). A pair broken by a gap or by a drop starts
// again.
TEST(RungeKutta4IntegratorTest, FactorEverySecondStepPropagatesOverThePair) {
  dynamics::SensorPoseAttitudeDynamics attitude;
  std::mt19937 rng(41);
  common::PoseState initial;
  initial.state.segment<4>(si::kAttitude) = Eigen::Vector4d(0.3, -0.1, 0.5, 0.8).normalized();
  initial.state.segment<3>(si::kGyroBias) << 0.01, 0.02, -0.03;
  ASSERT_TRUE(common::SetCovariance(
      &initial, keelmark_test::RandomSplitCovariance(&rng, common::error_index::kAttitude)));
  ProcessNoise q = ProcessNoise::Zero();
  for (int i = common::error_index::kAttitude; i < 13; ++i) q[i] = 1e-2f;
  const Eigen::Vector3f gyro(0.4f, -0.7f, 1.1f);
  const Eigen::Vector3f accel(0.f, 0.f, 9.81f);
  const SampleQueue three = Samples({0, 10 * kMs, 20 * kMs}, gyro, accel);

  common::PoseState one_step, every_step, paired;
  ASSERT_TRUE(RungeKutta4Integrator(false, 3).Integrate(attitude, three, &q, initial, &one_step));
  ASSERT_TRUE(RungeKutta4Integrator(true, 2).Integrate(attitude, three, &q, initial, &every_step));
  RungeKutta4Integrator pairing(true, 2, /*factor_every_second_step=*/true);
  ASSERT_TRUE(pairing.Integrate(attitude, three, &q, initial, &paired));
  EXPECT_EQ(paired.state, every_step.state);
  EXPECT_EQ(paired.timestamp_ns, 20 * kMs);
  EXPECT_LT(RelativeError(common::GetCovariance(paired), common::GetCovariance(one_step)), 1e-6);
  EXPECT_GT(RelativeError(common::GetCovariance(paired), common::GetCovariance(initial)), 1e-3);

  // The same pair over two calls; a gap or a drop between them leaves the
  // factor waiting again.
  const SampleQueue first = Samples({0, 10 * kMs}, gyro, accel);
  enum Between { kNothing, kGap, kDrop };
  for (Between between : {kNothing, kGap, kDrop}) {
    RungeKutta4Integrator integrator(true, 2, /*factor_every_second_step=*/true);
    common::PoseState pose;
    ASSERT_TRUE(integrator.Integrate(attitude, first, &q, initial, &pose));
    EXPECT_EQ(pose.sqrt_covariance, initial.sqrt_covariance);
    EXPECT_EQ(pose.timestamp_ns, 10 * kMs);
    if (between == kDrop) integrator.DropPendingFactorStep();
    const int64_t start = between == kGap ? 15 * kMs : 10 * kMs;
    const SampleQueue second = Samples({start, start + 10 * kMs}, gyro, accel);
    ASSERT_TRUE(integrator.Integrate(attitude, second, &q, pose, &pose));
    if (between == kNothing) {
      EXPECT_LT(RelativeError(common::GetCovariance(pose), common::GetCovariance(one_step)), 1e-6);
    } else {
      EXPECT_EQ(pose.sqrt_covariance, initial.sqrt_covariance) << between;
    }
  }
}

// Over an interval the factor is propagated once, by the product of the
// steps' transitions and their total noise: the dynamics that need the
// product (strapdown) multiply the steps' transitions, the attitude-only
// ones take it from the relative rotation of the two end states. Before the
// interval ends the factor waits (and says so); a flush brings it up to the
// state at any step, and then waits again.
TEST(RungeKutta4IntegratorTest, FactorOverAnIntervalIsTheProductOfTheSteps) {
  constexpr int kSteps = 5;
  std::vector<int64_t> times;
  for (int k = 0; k <= kSteps; ++k) times.push_back(k * 10 * kMs);
  SampleQueue records = Samples(times, Eigen::Vector3f::Zero(), {1.5f, -2.f, 9.f});
  for (int k = 0; k <= kSteps; ++k) {
    records[k].gyro.data = Eigen::Vector3f(0.4f + 0.5f * k, -0.7f, 1.1f - 0.3f * k);
  }
  dynamics::SensorPoseSimpleDynamics simple;
  dynamics::SensorPoseAttitudeDynamics attitude;
  std::mt19937 rng(53);
  for (const dynamics::SensorPoseDynamicsModelInterface* model :
       {static_cast<const dynamics::SensorPoseDynamicsModelInterface*>(&simple),
        static_cast<const dynamics::SensorPoseDynamicsModelInterface*>(&attitude)}) {
    for (int flush_after : {kSteps, 3}) {
      common::PoseState initial;
      initial.state << 1, 2, 3, 0.5, -0.5, 0.2, 0, 0, 0, 1, 0.01, 0.02, -0.03, 1.0, 0.1, 0.2, -0.1;
      initial.state.segment<4>(si::kAttitude) = Eigen::Vector4d(0.3, -0.1, 0.5, 0.8).normalized();
      const Matrix16d P = keelmark_test::RandomSplitCovariance(&rng, common::error_index::kAttitude);
      ASSERT_TRUE(common::SetCovariance(&initial, P));
      ProcessNoise q = ProcessNoise::Zero();
      for (int i = common::error_index::kAttitude; i < 13; ++i) q[i] = 1e-3f;

      // The reference: each step's transition in double precision, from
      // the states of a step-by-step propagation of the state alone.
      RungeKutta4Integrator integrator(true, 2, false, /*factor_interval_s=*/0.05);
      RungeKutta4Integrator state_only(true, 2);
      common::PoseState pose = initial;
      Matrix16d Phi = Matrix16d::Identity();
      for (int k = 0; k < flush_after; ++k) {
        SampleQueue step;
        step.push_back(records[k]);
        step.push_back(records[k + 1]);
        common::PoseState next;
        ASSERT_TRUE(state_only.IntegrateState(*model, step, pose, &next));
        SampleQueue three;
        three.push_back(records[k]);
        common::MeasurementData mid;
        ASSERT_TRUE(common::InterpolateMeasurementData(records[k], records[k + 1],
                                                       records[k].timestamp_ns + 5 * kMs, &mid));
        three.push_back(mid);
        three.push_back(records[k + 1]);
        const double h = 0.01;
        Phi = ReferenceTransition(*model, pose.state, (next.state - pose.state) / h, h, three) * Phi;
        const common::PoseState before = pose;
        ASSERT_TRUE(integrator.Integrate(*model, step, &q, pose, &pose));
        EXPECT_EQ(pose.state, next.state);
        const bool completes = k + 1 == kSteps;
        EXPECT_EQ(integrator.LastChangedFactor(), completes) << "step " << k;
        if (!completes) {
          EXPECT_EQ(pose.sqrt_covariance, before.sqrt_covariance);
        }
      }
      if (flush_after < kSteps) {
        EXPECT_TRUE(integrator.FlushFactor(*model, q, &pose));
        EXPECT_TRUE(integrator.LastChangedFactor());
      }
      const double total_h = 0.01 * flush_after;
      const Matrix16d expected =
          Phi * P * Phi.transpose() + Matrix16d(total_h * q.cast<double>().asDiagonal());
      EXPECT_TRUE(keelmark_test::IsUpperTriangular(pose.sqrt_covariance));
      // The attitude-only dynamics' bias column by the trapezoidal rule.
      const double tolerance = model->HasTransitionBetweenStates() ? 1e-3 : 2e-5;
      EXPECT_LT(RelativeError(common::GetCovariance(pose), expected), tolerance)
          << "flush after " << flush_after;
      EXPECT_GT(RelativeError(common::GetCovariance(pose), P), 1e-2);
      // Nothing is left to propagate.
      const common::PoseState flushed = pose;
      EXPECT_FALSE(integrator.FlushFactor(*model, q, &pose));
      EXPECT_FALSE(integrator.LastChangedFactor());
      EXPECT_EQ(pose.sqrt_covariance, flushed.sqrt_covariance);
    }
  }
}

// The exponential step of the attitude: over a second of a rate that
// changes from sample to sample (up to 12 rad/s, 286 Hz), it follows a
// fine Runge-Kutta reference as closely as the Runge-Kutta step does, keeps
// the quaternion's norm without normalisation, and leaves the factor's
// propagation over an interval as it was. Dynamics that do not override
// the rate read it from their quaternion derivative.
TEST(RungeKutta4IntegratorTest, ExponentialAttitudeStepFollowsTheRungeKuttaStep) {
  constexpr int64_t kStepNs = 3'496'503;  // 286 Hz
  constexpr int kSteps = 286;
  const auto rate_at = [](double t) {
    return Eigen::Vector3f(static_cast<float>(12.0 * std::sin(7.0 * t)),
                           static_cast<float>(-6.0 + 9.0 * t),
                           static_cast<float>(4.0 * std::cos(11.0 * t)));
  };
  SampleQueue samples;
  dynamics::SensorPoseAttitudeDynamics attitude;
  common::PoseState start;
  start.state.segment<4>(si::kAttitude) = Eigen::Vector4d(0.3, -0.1, 0.5, 0.8).normalized();
  start.state.segment<3>(si::kGyroBias) << 0.01, 0.02, -0.03;
  ASSERT_TRUE(common::SetCovariance(&start, Matrix16d::Identity() * 1e-2));
  const ProcessNoise q = ProcessNoise::Constant(1e-4f);
  RungeKutta4Integrator exponential(true, 2, false, 0.05, /*exponential_attitude_step=*/true);
  RungeKutta4Integrator runge_kutta(true, 2, false, 0.05);
  common::PoseState by_exponential = start;
  common::PoseState by_runge_kutta = start;
  Eigen::Quaterniond reference(start.state[si::kAttitude + 3], start.state[si::kAttitude],
                               start.state[si::kAttitude + 1], start.state[si::kAttitude + 2]);
  const Eigen::Vector3d bias = start.state.segment<3>(si::kGyroBias);
  for (int k = 0; k <= kSteps; ++k) {
    common::MeasurementData m;
    m.timestamp_ns = k * kStepNs;
    m.gyro.data = rate_at(k * kStepNs * 1e-9);
    if (samples.full()) samples.pop_front();
    samples.push_back(m);
    if (k == 0) continue;
    ASSERT_TRUE(exponential.Integrate(attitude, samples, &q, by_exponential, &by_exponential));
    ASSERT_TRUE(runge_kutta.Integrate(attitude, samples, &q, by_runge_kutta, &by_runge_kutta));
    // The reference: 64 Runge-Kutta sub-steps of the rate interpolated
    // linearly between the two samples.
    const Eigen::Vector3d w0 = samples.front().gyro.data.cast<double>() - bias;
    const Eigen::Vector3d w1 = m.gyro.data.cast<double>() - bias;
    samples.pop_front();
    const double h = kStepNs * 1e-9 / 64;
    const auto derivative = [&](const Eigen::Vector4d& x, double s) {
      const Eigen::Vector3d w = w0 + s * (w1 - w0);
      const Eigen::Quaterniond d =
          Eigen::Quaterniond(x[3], x[0], x[1], x[2]) * Eigen::Quaterniond(0.0, w.x(), w.y(), w.z());
      return Eigen::Vector4d(0.5 * d.coeffs());
    };
    Eigen::Vector4d x = reference.coeffs();
    for (int j = 0; j < 64; ++j) {
      const double s0 = j / 64.0, s1 = (j + 1) / 64.0, sm = (s0 + s1) / 2;
      const Eigen::Vector4d k1 = derivative(x, s0);
      const Eigen::Vector4d k2 = derivative(x + 0.5 * h * k1, sm);
      const Eigen::Vector4d k3 = derivative(x + 0.5 * h * k2, sm);
      const Eigen::Vector4d k4 = derivative(x + h * k3, s1);
      x += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
    }
    reference.coeffs() = x.normalized();
  }
  const auto quaternion = [](const common::PoseState& p) {
    return Eigen::Quaterniond(p.state[si::kAttitude + 3], p.state[si::kAttitude],
                              p.state[si::kAttitude + 1], p.state[si::kAttitude + 2]);
  };
  const double exponential_error = quaternion(by_exponential).angularDistance(reference);
  const double runge_kutta_error =
      quaternion(by_runge_kutta).normalized().angularDistance(reference);
  EXPECT_LT(exponential_error, 1e-7);
  EXPECT_LT(exponential_error, 2 * runge_kutta_error + 1e-9);
  EXPECT_NEAR(quaternion(by_exponential).norm(), 1.0, 1e-12);
  // The factor follows from the end states alike.
  EXPECT_LT((common::GetCovariance(by_exponential) - common::GetCovariance(by_runge_kutta))
                .cwiseAbs()
                .maxCoeff(),
            1e-6);

  // The rate read from the quaternion derivative.
  struct DerivedRate : dynamics::SensorPoseAttitudeDynamics {
    Eigen::Vector3d ComputeQuaternionRate(const Eigen::Vector3d& b,
                                          const common::MeasurementData& m) const override {
      return SensorPoseDynamicsModelInterface::ComputeQuaternionRate(b, m);
    }
  };
  EXPECT_LT((DerivedRate().ComputeQuaternionRate(bias, samples.back()) -
             attitude.ComputeQuaternionRate(bias, samples.back()))
                .norm(),
            1e-15);
}

TEST(RungeKutta4IntegratorTest, IntegrateStateCarriesTheFactor) {
  std::mt19937 rng(2);
  common::PoseState initial;
  ASSERT_TRUE(common::SetCovariance(&initial, keelmark_test::RandomCovariance(&rng)));
  initial.sqrt_covariance(3, 1) = 0.25f;
  initial.sqrt_covariance_is_upper = false;
  RungeKutta4Integrator integrator(false, 3);
  dynamics::SensorPoseSimpleDynamics model;
  common::PoseState final_state;
  ASSERT_TRUE(integrator.IntegrateState(
      model, Samples({0, 10 * kMs, 20 * kMs}, {0.1f, 0, 0}, {0, 0, 9.81f}), initial, &final_state));
  EXPECT_EQ(final_state.sqrt_covariance, initial.sqrt_covariance);
  EXPECT_FALSE(final_state.sqrt_covariance_is_upper);
  EXPECT_EQ(final_state.timestamp_ns, 20 * kMs);
  EXPECT_NE(final_state.state, initial.state);
}

TEST(BlockMatrixTest, ProductsMatchDenseProducts) {
  // Sparse patterns like those of the dynamics Jacobians, inclination
  // row and column included.
  std::mt19937 rng(8);
  std::normal_distribution<float> normal;
  auto sparse = [&](std::initializer_list<std::pair<int, int>> nonzeros) {
    BlockMatrix::Dense d = BlockMatrix::Dense::Zero();
    for (auto [r, c] : nonzeros) d(r, c) = normal(rng);
    return d;
  };
  const BlockMatrix::Dense a = sparse({{0, 3}, {4, 7}, {5, 14}, {12, 12}, {8, 10}, {13, 2}, {6, 6}});
  const BlockMatrix::Dense b = sparse({{3, 0}, {7, 12}, {12, 15}, {10, 9}, {2, 2}, {14, 5}});
  BlockMatrix product;
  product.SetProductUpdate(BlockMatrix(a), 0.5f, BlockMatrix(b));
  EXPECT_TRUE(product.ToDense().isApprox(a + 0.5f * a * b, 1e-6f));

  BlockMatrix sum(a);
  sum.AddScaled(2.f, BlockMatrix(b));
  sum.Scale(0.25f);
  EXPECT_TRUE(sum.ToDense().isApprox(0.25f * (a + 2.f * b), 1e-6f));

  const BlockMatrix::Dense S = BlockMatrix::Dense::Random();
  BlockMatrix::Dense out;
  BlockMatrix(a).ApplyIdentityPlusTransposed(S, &out);
  EXPECT_TRUE(out.isApprox(S * (BlockMatrix::Dense::Identity() + a).transpose(), 1e-6f));
}

// The attitude block's last columns two ways: the Cholesky factor of the
// Gram matrix in double precision against the reflections in single
// precision, on random upper factors whose columns are scaled over many
// orders of magnitude and random transitions; equal up to the signs of the
// rows, each column to a small share of its norm, and the factor outside
// the block untouched. The Cholesky way refuses what it cannot trust, and
// the reflections then give the factor.
TEST(AttitudeBlockFactorTest, CholeskyOfTheLastColumnsMatchesTheReflections) {
  constexpr int kOffset = common::error_index::kAttitude;
  using Block = Eigen::Matrix<float, 10, 10>;
  using internal::LastColumns;
  std::mt19937 rng(17);
  std::normal_distribution<float> normal;
  struct Case {
    // Column j of the block scaled by 10^(-span * j / 9).
    float span;
    float transition_scale;
    // Noise on the block's states below this one only.
    int noise_end;
    float scale;
    bool refused;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case c : {Case{0.f, 0.05f, 10, 1.f, false}, Case{4.f, 0.05f, 10, 1.f, false},
                       Case{6.f, 0.5f, 7, 1.f, false}, Case{3.f, 0.02f, 0, 1.f, false},
                       Case{2.f, 0.1f, 10, 1e-20f, false}, Case{2.f, 0.1f, 10, 1e15f, false},
                       Case{0.f, 0.05f, 3, nan, true}, Case{0.f, 0.05f, 3, 0.f, true}}) {
    for (int trial = 0; trial < 20; ++trial) {
      common::SqrtCovariance S = common::SqrtCovariance::Zero();
      for (int j = 0; j < 16; ++j) {
        for (int i = 0; i <= j; ++i) S(i, j) = normal(rng);
      }
      Block b = S.block<10, 10>(kOffset, kOffset);
      for (int j = 0; j < 10; ++j) b.col(j) *= std::pow(10.f, -c.span * j / 9.f) * (1.f + j);
      b.diagonal() = b.diagonal().cwiseAbs() + Eigen::Matrix<float, 10, 1>::Constant(0.1f);
      // A column, and no noise on it, that the Gram matrix cannot take.
      if (c.refused) b.col(7).head<8>().setConstant(c.scale);
      if (!c.refused) b *= c.scale;
      S.block<10, 10>(kOffset, kOffset) = b;
      const Eigen::Matrix3f m_aa = c.transition_scale * Eigen::Matrix3f::Random();
      const Eigen::Matrix3f m_ag = c.transition_scale * Eigen::Matrix3f::Random();
      Eigen::Matrix<float, 10, 1> d = Eigen::Matrix<float, 10, 1>::Zero();
      for (int k = 0; k < c.noise_end; ++k) {
        d[k] = (c.refused ? 1.f : c.scale) * 1e-3f * (1.f + normal(rng) * normal(rng));
      }
      common::SqrtCovariance reflected = S;
      common::SqrtCovariance factored = S;
      EXPECT_FALSE(internal::PropagateAttitudeBlock(m_aa, m_ag, d, LastColumns::kReflections, &reflected));
      const bool done = internal::PropagateAttitudeBlock(m_aa, m_ag, d, LastColumns::kCholesky, &factored);
      ASSERT_EQ(done, !c.refused) << "span " << c.span << " scale " << c.scale;
      if (!done) {
        EXPECT_EQ(std::memcmp(factored.data(), reflected.data(), sizeof(S)), 0);
        continue;
      }
      Block expected = reflected.block<10, 10>(kOffset, kOffset);
      Block actual = factored.block<10, 10>(kOffset, kOffset);
      for (int i = 0; i < 10; ++i) {
        if (expected(i, i) < 0.f) expected.row(i) *= -1.f;
        if (actual(i, i) < 0.f) actual.row(i) *= -1.f;
      }
      EXPECT_TRUE(keelmark_test::IsUpperTriangular(actual));
      for (int j = 0; j < 10; ++j) {
        EXPECT_LE((actual.col(j) - expected.col(j)).norm(), 1e-5f * expected.col(j).norm())
            << "span " << c.span << " scale " << c.scale << " noise end " << c.noise_end
            << " column " << j;
      }
      factored.block<10, 10>(kOffset, kOffset) = S.block<10, 10>(kOffset, kOffset);
      EXPECT_EQ(factored, S);
    }
  }
}

}  // namespace
}  // namespace integrator
}  // namespace motion
