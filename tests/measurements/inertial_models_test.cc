// Accelerometer, state-block and default innovation / NIS behaviour.
#include <gtest/gtest.h>

#include <cmath>

#include "motion/measurements/accelerometer_measurement_model.h"
#include "motion/measurements/gyro_bias_measurement_model.h"
#include "motion/measurements/velocity_measurement_model.h"
#include "motion/measurements/wifi_measurement_model.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace measurements {
namespace {

using common::PoseState;

// Stores the quaternion as given, with w last and without normalizing it, which the tests with
// non-unit attitudes depend on. The rest of the state keeps its defaults.
PoseState PoseWithAttitude(double x, double y, double z, double w) {
  PoseState pose;
  pose.state.segment<4>(common::state_index::kAttitude) << x, y, z, w;
  return pose;
}

TEST(AccelerometerModelTest, PredictionAndJacobianAtIdentity) {
  AccelerometerSensorPoseMeasurementModel model;
  const PoseState pose;
  Eigen::Vector3f predicted;
  model.PredictMeasurement(pose, &predicted);
  EXPECT_TRUE(predicted.isApprox(Eigen::Vector3f(0, 0, 9.81f)));

  MeasurementJacobian H;
  model.ComputeJacobian(pose, &H);
  MeasurementJacobian expected = MeasurementJacobian::Zero();
  // At identity the attitude block is the cross-product matrix of the predicted gravity (0, 0,
  // 9.81). A small tilt about x therefore changes the y component by 9.81 per radian, and a turn
  // about the vertical changes nothing.
  expected.block<3, 3>(0, 6) << 0, -9.81f, 0, 9.81f, 0, 0, 0, 0, 0;
  expected.block<3, 3>(0, 13).setIdentity();
  EXPECT_EQ(H, expected);

  // In this mode gravity has length 1, so the same pose predicts (0, 0, 1) where it gave 9.81
  // before.
  model.set_use_unit_gravity(true);
  model.PredictMeasurement(pose, &predicted);
  EXPECT_EQ(predicted, Eigen::Vector3f(0, 0, 1));
  EXPECT_STREQ(model.GetName(), "accel_model");
  EXPECT_EQ(model.GetSensorType(), common::kSensorTypeAccelerometer);
}

TEST(AccelerometerModelTest, PredictionForRotatedAndUnnormalisedAttitudes) {
  // Sine and cosine of 45 degrees, the half angle of a 90 degree rotation, as a quaternion needs.
  const double s = std::sqrt(0.5);
  struct Case {
    const char* label;
    Eigen::Vector4d attitude;
    Eigen::Vector3d expected_gravity;
  } cases[] = {
      // 90 degrees about x: world up is the sensor's +y.
      {"rot_x_90", {s, 0, 0, s}, {0, 9.81, 0}},
      // Twice the identity: the inverse has squared norm 1/4, and the
      // rotation formula applied to it leaves a vector along the axis alone.
      {"norm_2_identity", {0, 0, 0, 2}, {0, 0, 9.81}},
      // Twice 90 degrees about x, not normalised first: v + (Rv - v) / 4.
      {"norm_2_rot_x_90", {2 * s, 0, 0, 2 * s}, {0, 9.81 / 4, 9.81 * 3 / 4}},
      // A zero quaternion leaves gravity unrotated.
      {"zero", {0, 0, 0, 0}, {0, 0, 9.81}},
  };
  AccelerometerSensorPoseMeasurementModel model;
  for (const Case& c : cases) {
    PoseState pose = PoseWithAttitude(c.attitude[0], c.attitude[1], c.attitude[2], c.attitude[3]);
    // The bias is added in the sensor frame after gravity has been rotated, so the same offset is
    // expected whatever the attitude.
    pose.state.segment<3>(common::state_index::kAccelBias) << 0.1, -0.2, 0.3;
    // The gravity helper works in double precision, hence the tight tolerance. The prediction
    // below is in float and gets a wider one.
    EXPECT_LT((model.GetGravityInSensorFrame(c.attitude) - c.expected_gravity).norm(), 1e-9)
        << c.label << ": " << model.GetGravityInSensorFrame(c.attitude).transpose();
    Eigen::Vector3f predicted;
    model.PredictMeasurement(pose, &predicted);
    const Eigen::Vector3f expected =
        c.expected_gravity.cast<float>() + Eigen::Vector3f(0.1f, -0.2f, 0.3f);
    EXPECT_LT((predicted - expected).norm(), 1e-5f) << c.label;
  }
}

TEST(StateBlockModelTest, ObserveTheirOwnBlockOnly) {
  const GyroBiasMeasurementModel gyro_bias(0.01f);
  const VelocitySensorPoseMeasurementModel velocity;
  const WifiSensorPoseMeasurementModel wifi;
  struct Case {
    const ThreeAxisSensorPoseMeasurementModelInterface* model;
    const char* name;
    common::SensorType type;
    int state_offset;
    int error_offset;
  } cases[] = {
      {&gyro_bias, "gyro_bias_model", common::kSensorTypeGyroscope, 10, 9},
      {&velocity, "velocity_model", common::kSensorTypeVelocity, 3, 3},
      {&wifi, "wifi_model", common::kSensorTypeWifi, 0, 0},
  };
  PoseState pose;
  // Each entry has a different value, so reading from a wrong offset can't pass unnoticed. The
  // gyro bias at offset 10, for example, reads about 1.1, 1.2 and 1.3.
  for (int i = 0; i < common::state_index::kStateSize; ++i) pose.state[i] = 0.1 * (i + 1) + 1e-9;
  for (const Case& c : cases) {
    EXPECT_STREQ(c.model->GetName(), c.name);
    EXPECT_EQ(c.model->GetSensorType(), c.type);
    Eigen::Vector3f predicted;
    c.model->PredictMeasurement(pose, &predicted);
    EXPECT_EQ(predicted, pose.state.segment<3>(c.state_offset).cast<float>()) << c.name;
    MeasurementJacobian H;
    // Presetting the matrix to 5 shows that the model clears the columns outside its own block and
    // doesn't rely on the caller for that.
    H.setConstant(5.f);
    c.model->ComputeJacobian(pose, &H);
    MeasurementJacobian expected = MeasurementJacobian::Zero();
    expected.block<3, 3>(0, c.error_offset).setIdentity();
    EXPECT_EQ(H, expected) << c.name;
  }
}

TEST(DefaultModelTest, InnovationIsMeasuredMinusPredicted) {
  const AccelerometerSensorPoseMeasurementModel model;
  PoseState pose;
  pose.state.segment<3>(common::state_index::kAccelBias) << 0.5, 0, 0;
  common::FilterMeasurement measurement;
  measurement.SetValue(Eigen::Vector3f(1.f, 2.f, 3.f));
  Eigen::Vector3f innovation, predicted, truth;
  // The prediction is gravity plus bias, (0.5, 0, 9.81), so the innovation is (0.5, 2, -6.81).
  // Swapping the operands would flip each sign. The measurement is handed back unchanged as the
  // truth.
  model.ComputeInnovation(pose, measurement, &innovation, &predicted, &truth);
  EXPECT_EQ(predicted, Eigen::Vector3f(0.5f, 0.f, 9.81f));
  EXPECT_EQ(truth, measurement.value);
  EXPECT_EQ(innovation, measurement.value - predicted);
}

TEST(DefaultModelTest, MissingInnovationOutputsAreReportedInOrder) {
  const VelocitySensorPoseMeasurementModel model;
  const common::FilterMeasurement measurement;
  Eigen::Vector3f predicted(7.f, 7.f, 7.f);
  keelmark_test::LogCapture capture;
  // Two of the three outputs are null. Both must be reported, so the checks can't stop at the
  // first, and the one valid output has to keep its preset value.
  model.ComputeInnovation(PoseState(), measurement, nullptr, &predicted, nullptr);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.priority, 'E');
    EXPECT_EQ(line.message.rfind("FATAL ERROR. ", 0), 0u) << line.message;
  }
  EXPECT_NE(lines[0].message.find("innovation"), std::string::npos);
  EXPECT_NE(lines[1].message.find("true measurement"), std::string::npos);
  // Nothing is written when an output is missing.
  EXPECT_EQ(predicted, Eigen::Vector3f(7.f, 7.f, 7.f));
}

// The factor A stands for the innovation covariance A^T A, and the result is nu^T (A^T A)^-1 nu.
// With A = 2I the covariance is 4I, which gives 9 / 4. The upper factor gives y = (0.5, -0.833,
// 2.333) when A^T y = nu is solved, and y . y is about 6.389.
TEST(DefaultModelTest, NisFromUpperOrGeneralFactor) {
  const WifiSensorPoseMeasurementModel model;
  const Eigen::Vector3f nu(1.f, -2.f, 2.f);  // nu . nu = 9
  Eigen::Matrix3f upper;
  upper << 2, 1, 0, 0, 3, -1, 0, 0, 0.5f;
  // A general matrix with the same A^T A as `upper`: a rotation times it.
  const Eigen::Matrix3f rotated =
      Eigen::AngleAxisf(0.7f, Eigen::Vector3f(1, 2, 3).normalized()).toRotationMatrix() * upper;
  const Eigen::Matrix3f Z = upper.transpose() * upper;
  const double expected_general = nu.dot(Z.inverse() * nu);
  struct Case {
    const char* label;
    Eigen::Matrix3f matrix;
    bool is_upper;
    double expected;
  } cases[] = {
      {"identity", Eigen::Matrix3f::Identity(), true, 9.0},
      {"two_identity", 2 * Eigen::Matrix3f::Identity(), true, 9.0 / 4},
      {"upper", upper, true, expected_general},
      {"general", rotated, false, expected_general},
  };
  for (const Case& c : cases) {
    // A value that no case expects, so an output left unwritten fails the check.
    double nis = -1.0;
    model.ComputeNis(PoseState(), nu, NisFactor{c.matrix, c.is_upper}, &nis);
    EXPECT_NEAR(nis, c.expected, 1e-4 * c.expected) << c.label;
  }
}

TEST(GyroBiasModelTest, CreateMeasurementFromCalibration) {
  const GyroBiasMeasurementModel model(0.01f);
  common::ThreeAxisCalibrationData calibration;
  calibration.SetSensorType(common::kSensorTypeGyroscope);
  calibration.SetBias(Eigen::Vector3f(0.001f, -0.002f, 0.003f), common::kCalSourceUnspecified, 5);

  keelmark_test::LogCapture capture;
  // The timestamp must be the one passed here, not the 5 given to SetBias. The covariance comes
  // from the model's standard deviation alone: 0.01 squared, 1e-4, on the diagonal.
  const PendingMeasurementUpdate update = model.CreateMeasurement(calibration, 123456789);
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_EQ(update.measurement.value, calibration.bias());
  EXPECT_FLOAT_EQ(update.measurement.norm, calibration.bias().norm());
  EXPECT_EQ(update.measurement.covariance, Eigen::Matrix3f::Identity() * (0.01f * 0.01f));
  EXPECT_NEAR(update.measurement.covariance(0, 0), 1e-4f, 1e-10f);
  EXPECT_EQ(update.measurement.timestamp_ns, 123456789);
  // The update points back at the model that created it instead of holding a copy, so the model
  // must outlive the update.
  EXPECT_EQ(update.model, &model);
  EXPECT_EQ(update.verifier, nullptr);
  EXPECT_EQ(update.gain_modifier, nullptr);

  calibration.SetSensorType(common::kSensorTypeMagnetometer);
  // A calibration for another sensor is logged as an error but not rejected: the update still
  // carries its bias and the model. Callers can't tell from the returned value that the type was
  // wrong.
  const PendingMeasurementUpdate other = model.CreateMeasurement(calibration, 1);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].priority, 'E');
  EXPECT_EQ(capture.Lines()[0].message.rfind("FATAL ERROR. ", 0), 0u);
  EXPECT_EQ(other.measurement.value, calibration.bias());
  EXPECT_EQ(other.model, &model);
}

}  // namespace
}  // namespace measurements
}  // namespace motion
