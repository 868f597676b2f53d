// Every model's Jacobian against central differences of its own prediction.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>

#include "motion/measurements/accelerometer_measurement_model.h"
#include "motion/measurements/gyro_bias_measurement_model.h"
#include "motion/measurements/magnetometer_sensor_pose_measurement_models.h"
#include "motion/measurements/velocity_measurement_model.h"
#include "motion/measurements/wifi_measurement_model.h"
#include "tests/measurements/pose_perturbation.h"

namespace motion {
namespace measurements {
namespace {

using keelmark_test::NumericalJacobian;
using keelmark_test::PoseState;
using keelmark_test::RandomPose;

// Checks each measurement model's Jacobian against what the model itself predicts. A table of
// factories feeds the parameterised suite, which builds a new model per test and evaluates it at
// random poses drawn from a fixed seed. The suite compares the Jacobian with numerical
// differences, with the column mask and with the call that computes Jacobian and innovation
// together. Magnetometer models with an about-the-vertical flag set are not in the table and go
// only through the combined-call check. The last test backs the one exception of the suite, the
// zero inclination column of the heading-only model.
std::unique_ptr<MagnetometerModelObjects> MagObjects(bool normalize) {
  auto objects = std::make_unique<MagnetometerModelObjects>();
  objects->normalize_measurement = normalize;
  return objects;
}

// Holds a factory rather than a model, because googletest copies the cases and a unique_ptr cannot
// be copied. The label also becomes the test name suffix, so it must be unique and use only
// letters, digits and underscores.
struct JacobianCase {
  std::string label;
  std::function<std::unique_ptr<ThreeAxisSensorPoseMeasurementModelInterface>()> make;
};

// Googletest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const JacobianCase& c, std::ostream* os) { *os << c.label; }

class JacobianTest : public ::testing::TestWithParam<JacobianCase> {};

// Outlives every model of the table.
const MagnetometerMeasurementModel* ReferenceField() {
  // Built on first use and kept until the program exits, so the pointer given to a model cannot
  // dangle. Being const, it cannot be changed by one test under another.
  static const MagnetometerMeasurementModel field;
  return &field;
}

TEST_P(JacobianTest, MatchesCentralDifferencesOfPrediction) {
  const auto model = GetParam().make();
  // The fixed seed gives the same poses in each run, so the trial number in a failure message is
  // enough to reproduce it.
  std::mt19937 rng(1234);
  // Both heading-only entries of the table report this name, in microtesla and in unit form. The
  // std::string makes the comparison one of text, not of pointers.
  const bool heading_only = std::string(model->GetName()) == "mag_heading_model";
  for (int trial = 0; trial < 25; ++trial) {
    const PoseState pose = RandomPose(&rng);
    MeasurementJacobian H;
    H.setConstant(7.f);  // every element must be written
    model->ComputeJacobian(pose, &H);
    const auto numeric = NumericalJacobian(
        pose,
        [&](const PoseState& p) {
          Eigen::Vector3f h;
          model->PredictMeasurement(p, &h);
          return h;
        },
        1e-2);
    Eigen::Vector3f h;
    model->PredictMeasurement(pose, &h);
    // The tolerance grows with the prediction: a field of 46.483 allows about 0.046, a unit vector
    // 0.001. The floor of 1 keeps a prediction near zero from demanding an exact match.
    const double tolerance = 1e-3 * std::max(1.0, static_cast<double>(h.norm()));
    for (int col = 0; col < H.cols(); ++col) {
      // The prediction's length does change with the inclination, so the numerical column is not
      // zero here. The model writes exact zeros, which are checked instead of the difference.
      if (heading_only && col == common::error_index::kMagInclination) {
        EXPECT_EQ(H.col(col), Eigen::Vector3f::Zero());
        continue;
      }
      for (int row = 0; row < 3; ++row) {
        EXPECT_NEAR(H(row, col), numeric(row, col), tolerance)
            << GetParam().label << " trial " << trial << " H(" << row << "," << col << ")";
      }
    }
  }
}

// The update forms its products over the columns the model names: every
// other column is zero.
TEST_P(JacobianTest, ColumnsOutsideTheNamedSetAreZero) {
  const auto model = GetParam().make();
  std::mt19937 rng(77);
  const uint32_t columns = model->JacobianColumns();
  for (int trial = 0; trial < 10; ++trial) {
    MeasurementJacobian H;
    model->ComputeJacobian(RandomPose(&rng), &H);
    for (int col = 0; col < H.cols(); ++col) {
      // Bit n of the mask stands for column n. With a mask of binary 101, column 1 gives (5 >> 1)
      // & 1 = 0 and is checked, while columns 0 and 2 are skipped. A named column that happens to
      // be zero is accepted.
      if ((columns >> col) & 1u) continue;
      EXPECT_EQ(H.col(col), Eigen::Vector3f::Zero()) << GetParam().label << " column " << col;
    }
  }
}

// The combined call, which may share the prediction, gives exactly what
// the two separate calls give.
void ExpectCombinedCallMatchesSeparateCalls(const ThreeAxisSensorPoseMeasurementModelInterface& m,
                                            const std::string& label) {
  // The loop below declares its own m, the measurement, which hides the parameter; the pointer
  // keeps the model reachable.
  const ThreeAxisSensorPoseMeasurementModelInterface* model = &m;
  std::mt19937 rng(99);
  std::normal_distribution<float> normal;
  for (int trial = 0; trial < 10; ++trial) {
    const PoseState pose = RandomPose(&rng);
    common::FilterMeasurement m;
    // The order in which the three draws are evaluated is unspecified, so the axes may differ
    // between compilers. The comparison holds for whatever reading results.
    m.SetValue(Eigen::Vector3f(normal(rng), normal(rng), normal(rng)));
    MeasurementJacobian H_separate, H_combined;
    // Only the combined result is prefilled, so an element which that call fails to write shows up
    // as a mismatch.
    H_combined.setConstant(7.f);
    Eigen::Vector3f innovation[2], predicted[2], truth[2];
    model->ComputeJacobian(pose, &H_separate);
    model->ComputeInnovation(pose, m, &innovation[0], &predicted[0], &truth[0]);
    model->ComputeJacobianAndInnovation(pose, m, &H_combined, &innovation[1], &predicted[1],
                                        &truth[1]);
    // Exact equality, with no tolerance: both paths must do the same floating-point operations in
    // the same order. Rearranging the arithmetic in just one of them can fail here.
    EXPECT_EQ(H_combined, H_separate) << label;
    EXPECT_EQ(innovation[1], innovation[0]) << label;
    EXPECT_EQ(predicted[1], predicted[0]) << label;
    EXPECT_EQ(truth[1], truth[0]) << label;
  }
}

TEST_P(JacobianTest, CombinedCallMatchesSeparateCalls) {
  // The temporary unique_ptr lives until the end of the full expression, so the reference stays
  // valid for the whole call.
  ExpectCombinedCallMatchesSeparateCalls(*GetParam().make(), GetParam().label);
}

TEST(HeadingOnlyJacobianTest, CombinedCallMatchesSeparateCallsAboutTheVertical) {
  auto objects = MagObjects(true);
  // Has to be set before the move below, which leaves the pointer null.
  objects->heading_about_vertical = true;
  const MagnetometerSensorPoseHeadingOnlyMeasurementModel model(ReferenceField(),
                                                                std::move(objects));
  ExpectCombinedCallMatchesSeparateCalls(model, "heading about the vertical");
}

TEST(FullMagnetometerJacobianTest, CombinedCallMatchesSeparateCallsSidewaysAboutTheVertical) {
  for (bool normalize : {false, true}) {
    auto objects = MagObjects(normalize);
    objects->sideways_about_vertical = true;
    const MagnetometerSensorPoseMeasurementModel model(ReferenceField(), std::move(objects));
    ExpectCombinedCallMatchesSeparateCalls(model, normalize ? "sideways, unit" : "sideways");
  }
}

// The lambdas return pointers to concrete types, which std::function converts to the interface
// pointer. That lets an entry configure its model through setters the interface need not have.
INSTANTIATE_TEST_SUITE_P(
    AllModels, JacobianTest,
    ::testing::Values(
        JacobianCase{"accel",
                     [] { return std::make_unique<AccelerometerSensorPoseMeasurementModel>(); }},
        JacobianCase{"accel_unit",
                     [] {
                       auto m = std::make_unique<AccelerometerSensorPoseMeasurementModel>();
                       m->set_use_unit_gravity(true);
                       return m;
                     }},
        JacobianCase{"gyro_bias", [] { return std::make_unique<GyroBiasMeasurementModel>(0.01f); }},
        JacobianCase{"velocity",
                     [] { return std::make_unique<VelocitySensorPoseMeasurementModel>(); }},
        JacobianCase{"wifi", [] { return std::make_unique<WifiSensorPoseMeasurementModel>(); }},
        JacobianCase{"mag_full_ut",
                     [] {
                       return std::make_unique<MagnetometerSensorPoseMeasurementModel>(
                           ReferenceField(), MagObjects(false));
                     }},
        JacobianCase{"mag_full_unit",
                     [] {
                       return std::make_unique<MagnetometerSensorPoseMeasurementModel>(
                           ReferenceField(), MagObjects(true));
                     }},
        JacobianCase{"mag_heading_ut",
                     [] {
                       return std::make_unique<MagnetometerSensorPoseHeadingOnlyMeasurementModel>(
                           ReferenceField(), MagObjects(false));
                     }},
        JacobianCase{"mag_heading_unit",
                     [] {
                       return std::make_unique<MagnetometerSensorPoseHeadingOnlyMeasurementModel>(
                           ReferenceField(), MagObjects(true));
                     }}),
    [](const ::testing::TestParamInfo<JacobianCase>& info) { return info.param.label; });

// The heading-only model leaves the inclination alone because its
// innovation does not depend on it: the measured horizontal field is scaled
// to the predicted length, so a change of inclination (which only changes
// that length) moves measurement and prediction together.
TEST(HeadingOnlyJacobianTest, InnovationIgnoresInclination) {
  // Declared before the model that receives its address, so it is destroyed after it.
  MagnetometerMeasurementModel reference_field;
  const MagnetometerSensorPoseHeadingOnlyMeasurementModel model(&reference_field,
                                                                MagObjects(false));
  std::mt19937 rng(99);
  for (int trial = 0; trial < 10; ++trial) {
    const PoseState pose = RandomPose(&rng);
    // The reading the pose explains, disturbed a little in direction.
    common::FilterMeasurement measurement;
    // Without the 0.02 rad turn, the scaled measurement would equal the prediction at each
    // inclination, and the innovation would be zero throughout and prove little. For a heading
    // error of 0.02 the derivative is about 0.02 * tan(inclination) * |h|, which at 1.01298 rad is
    // 0.032 |h|, under the 0.05 limit.
    measurement.SetValue(reference_field.PredictFieldInSensorFrame(
                             keelmark_test::QuaternionProduct(
                                 pose.state.segment<4>(6),
                                 keelmark_test::RotationVectorQuaternion({0.0, 0.0, 0.02})),
                             pose.state[13], false));
    // Works on a copy of the pose and changes only element 13, the inclination; the measurement
    // stays fixed.
    auto innovation_at = [&](double inclination) {
      PoseState p = pose;
      p.state[13] = inclination;
      Eigen::Vector3f nu, predicted, truth;
      model.ComputeInnovation(p, measurement, &nu, &predicted, &truth);
      return nu;
    };
    const double step = 1e-2;
    // Spelled out as Vector3f because an Eigen expression held by auto would refer to the lambda's
    // temporaries after they are gone.
    const Eigen::Vector3f derivative =
        (innovation_at(pose.state[13] + step) - innovation_at(pose.state[13] - step)) /
        (2 * step);
    Eigen::Vector3f predicted;
    model.PredictMeasurement(pose, &predicted);
    // Small next to the prediction's own sensitivity, which is of order |h|.
    EXPECT_LT(derivative.norm(), 0.05f * predicted.norm()) << "trial " << trial;
  }
}

}  // namespace
}  // namespace measurements
}  // namespace motion
