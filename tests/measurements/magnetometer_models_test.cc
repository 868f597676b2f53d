// Reference field, the two magnetometer models and the gain modifier.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <memory>

#include "motion/measurements/gain_modifier.h"
#include "motion/measurements/magnetometer_sensor_pose_measurement_models.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace measurements {
namespace {

using common::PoseState;

// Pins down the reference field, the full and heading-only magnetometer models built on it, and
// the gain modifiers. The reference field combines norm, inclination and declination into a world
// vector and refuses values out of range. Both models receive a pointer to it, which must outlive
// them, and predict a sensor-frame field from the pose's attitude and inclination state. The tests
// check those predictions, the innovations and the shape of the attitude Jacobian, mostly at poses
// where the expected result can be worked out by hand. The gain test stands apart and needs no
// field.
std::unique_ptr<MagnetometerModelObjects> MagObjects(bool normalize) {
  auto objects = std::make_unique<MagnetometerModelObjects>();
  objects->normalize_measurement = normalize;
  return objects;
}

TEST(ReferenceFieldTest, DefaultWorldField) {
  const MagnetometerMeasurementModel field;
  // The horizontal length is sqrt(4.983² + 24.095²) = 24.605, and with z = -39.437 the total is
  // 46.483. A positive inclination thus points the field downwards. The components are compared to
  // 1e-3 because the literals are rounded; the norm is exact up to double rounding.
  EXPECT_NEAR(field.field_world().x(), 4.983, 1e-3);
  EXPECT_NEAR(field.field_world().y(), 24.095, 1e-3);
  EXPECT_NEAR(field.field_world().z(), -39.437, 1e-3);
  EXPECT_NEAR(field.field_world().norm(), 46.483, 1e-9);
}

TEST(ReferenceFieldTest, InclinationAndNormLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The norm limits are inclusive: 10 and 80 pass, 9.9 and 80.1 do not. The accepted
  // 1.5707963267949 lies a few 1e-15 above pi/2 in double precision, so tightening the limit to
  // exactly pi/2 would fail this table.
  struct Case {
    bool inclination;  // else field norm
    double value;
    bool accepted;
  } cases[] = {
      {true, 1.5707963267949, true}, {true, -1.5707963267949, true}, {true, 0.0, true},
      {true, 1.6, false},            {true, -1.6, false},            {true, nan, false},
      {false, 10.0, true},           {false, 80.0, true},            {false, 9.9, false},
      {false, 80.1, false},          {false, -46.0, false},          {false, nan, false},
  };
  for (const Case& c : cases) {
    MagnetometerMeasurementModel field;
    // Copied, so that it can be compared after the setter has run.
    const Eigen::Vector3d before = field.field_world();
    keelmark_test::LogCapture capture;
    const bool accepted = c.inclination ? field.SetInclination(c.value) : field.SetFieldNorm(c.value);
    EXPECT_EQ(accepted, c.accepted) << c.inclination << " " << c.value;
    if (c.accepted) {
      EXPECT_TRUE(capture.Lines().empty());
      EXPECT_EQ(c.inclination ? field.inclination_rad() : field.field_norm_ut(), c.value);
      // The setter must also refresh the stored vector; changing only the scalar would leave the
      // two out of step.
      EXPECT_TRUE(field.field_world().isApprox(field.ComputeFieldVector(
          field.field_norm_ut(), field.declination_rad(), field.inclination_rad())));
    } else {
      ASSERT_EQ(capture.Lines().size(), 1u);
      EXPECT_EQ(capture.Lines()[0].priority, 'E');
      // A refusal must leave both scalars and the vector untouched, whichever setter was called.
      EXPECT_EQ(field.inclination_rad(), MagnetometerMeasurementModel::kDefaultInclinationRad);
      EXPECT_EQ(field.field_norm_ut(), MagnetometerMeasurementModel::kDefaultFieldNormUt);
      EXPECT_EQ(field.field_world(), before);
    }
  }
}

TEST(ReferenceFieldTest, RefusalMessages) {
  MagnetometerMeasurementModel field;
  keelmark_test::LogCapture capture;
  // Both calls are refused, so the previous values quoted in the messages are the defaults.
  // Numbers appear with six significant digits, and the full texts are compared, so rewording a
  // message means changing it here too.
  EXPECT_FALSE(field.SetInclination(1.6));
  EXPECT_FALSE(field.SetFieldNorm(80.1));
  ASSERT_EQ(capture.Messages().size(), 2u);
  EXPECT_EQ(capture.Messages()[0],
            "Provided invalid inclination value of 1.6. Value must be between -1.5708 and "
            "1.5708. Maintaining previous value of: 1.01298");
  EXPECT_EQ(capture.Messages()[1],
            "Provided invalid field norm value of 80.1. Value must be between 10 and 80. "
            "Maintaining previous value of: 46.483");
}

TEST(ReferenceFieldTest, PredictionUsesTheGivenInclination) {
  MagnetometerMeasurementModel field;
  // Stored as 0.3 while 1.0 is passed to the prediction, so using the stored value by mistake
  // would show. In the filter the inclination is part of the state and can differ from the
  // reference.
  ASSERT_TRUE(field.SetInclination(0.3));
  // Coefficients are ordered x, y, z, w. With no rotation the sensor and world frames coincide,
  // and the result can be compared directly with the world vector.
  const Eigen::Vector4d identity(0, 0, 0, 1);
  const Eigen::Vector3f at_state = field.PredictFieldInSensorFrame(identity, 1.0, false);
  EXPECT_TRUE(at_state.isApprox(
      field.ComputeFieldVector(46.483, field.declination_rad(), 1.0).cast<float>()));
  const Eigen::Vector3f unit = field.PredictFieldInSensorFrame(identity, 1.0, true);
  EXPECT_NEAR(unit.norm(), 1.f, 1e-6f);
  EXPECT_TRUE(unit.isApprox(at_state / 46.483f, 1e-6f));
}

TEST(MagnetometerModelTest, NamesTypesAndFullPrediction) {
  const MagnetometerMeasurementModel field;
  const MagnetometerSensorPoseMeasurementModel full(&field, MagObjects(false));
  const MagnetometerSensorPoseHeadingOnlyMeasurementModel heading(&field, MagObjects(false));
  EXPECT_STREQ(full.GetName(), "mag_model");
  EXPECT_STREQ(heading.GetName(), "mag_heading_model");
  EXPECT_EQ(full.GetSensorType(), common::kSensorTypeMagnetometer);
  EXPECT_EQ(heading.GetSensorType(), common::kSensorTypeMagnetometer);

  const PoseState identity;  // inclination state at the default value
  Eigen::Vector3f predicted;
  full.PredictMeasurement(identity, &predicted);
  EXPECT_TRUE(predicted.isApprox(field.field_world().cast<float>(), 1e-6f));
}

TEST(MagnetometerModelTest, HeadingOnlyPredictionIsHorizontal) {
  const MagnetometerMeasurementModel field;
  const MagnetometerSensorPoseHeadingOnlyMeasurementModel heading(&field, MagObjects(false));
  Eigen::Vector3f predicted;
  heading.PredictMeasurement(PoseState(), &predicted);
  // Exactly zero, not merely small, since at the identity attitude the vertical is the sensor's z
  // axis. The horizontal components are kept at their size and not rescaled to the full field
  // length.
  EXPECT_EQ(predicted.z(), 0.f);
  EXPECT_NEAR(predicted.x(), field.field_world().x(), 1e-4);
  EXPECT_NEAR(predicted.y(), field.field_world().y(), 1e-4);
}

// A tilted attitude, so that body and world axes differ, with the world
// vertical in its body frame.
struct TiltedPose {
  TiltedPose() {
    // The axis is normalised because AngleAxis expects a unit vector; otherwise the quaternion
    // would not be a pure rotation.
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 2, 0.5).normalized()));
    pose.state.segment<4>(common::state_index::kAttitude) = q.coeffs();
    // The attitude turns body vectors into world vectors, and the conjugate of a unit quaternion
    // is its inverse, so this brings the world vertical into the body frame.
    up = (q.conjugate() * Eigen::Vector3d::UnitZ()).cast<float>();
  }
  PoseState pose;
  Eigen::Vector3f up;
};

TEST(MagnetometerModelTest, HeadingAboutVerticalCorrectsOnlyTheHeading) {
  const MagnetometerMeasurementModel field;
  const TiltedPose tilted;
  const PoseState& pose = tilted.pose;
  const Eigen::Vector3f& up = tilted.up;
  const Eigen::Vector3f level = up.unitOrthogonal();  // a horizontal axis, body frame
  for (bool about_vertical : {false, true}) {
    // Made anew in each pass because the model takes ownership of the objects.
    auto objects = MagObjects(false);
    objects->heading_about_vertical = about_vertical;
    const MagnetometerSensorPoseHeadingOnlyMeasurementModel heading(&field, std::move(objects));
    MeasurementJacobian H;
    heading.ComputeJacobian(pose, &H);
    // Multiplied by a small body-frame rotation, this block gives the change of the prediction.
    // The horizontal field is about 24.6 long, so a turn about the vertical changes it by about
    // 24.6 per radian, far above the bound of 1.
    const Eigen::Matrix3f Ha = H.block<3, 3>(0, common::error_index::kAttitude);
    // A rotation about the vertical always moves the prediction.
    EXPECT_GT((Ha * up).norm(), 1.f) << about_vertical;
    // A tilt moves it only with the plain Jacobian.
    if (about_vertical) {
      EXPECT_LT((Ha * level).norm(), 1e-4f);
    } else {
      EXPECT_GT((Ha * level).norm(), 1.f);
    }
  }
}

TEST(MagnetometerModelTest, FullModelSidewaysAboutVerticalKeepsTheDipPart) {
  const MagnetometerMeasurementModel field;
  const TiltedPose tilted;
  const PoseState& pose = tilted.pose;
  const Eigen::Vector3f& up = tilted.up;
  MeasurementJacobian H[2];
  Eigen::Vector3f b;
  for (bool sideways : {false, true}) {
    auto objects = MagObjects(false);
    objects->sideways_about_vertical = sideways;
    const MagnetometerSensorPoseMeasurementModel full(&field, std::move(objects));
    // The bool is the index: H[0] is the plain model's Jacobian and H[1] the one with the flag
    // set.
    full.ComputeJacobian(pose, &H[sideways]);
    full.PredictMeasurement(pose, &b);
  }
  // Body-frame axes: across the field and the vertical, and the horizontal
  // axis in the field's vertical plane (about which the dip changes).
  const Eigen::Vector3f side = b.cross(up).normalized();
  const Eigen::Vector3f north = up.cross(side);
  // Returns an Eigen block that refers to H and not a copy, which is fine because H outlives the
  // calls.
  const auto Ha = [&](int i) { return H[i].block<3, 3>(0, common::error_index::kAttitude); };
  // The plain model: a turn about north moves the field sideways.
  EXPECT_GT(std::fabs(side.dot(Ha(0) * north)), 0.1f * b.norm());
  // Sideways, only the turn about the vertical counts, as with the plain
  // model; nothing else moves the field sideways.
  EXPECT_NEAR(side.dot(Ha(1) * up), side.dot(Ha(0) * up), 1e-5f);
  EXPECT_LT(std::fabs(side.dot(Ha(1) * north)), 1e-5f);
  EXPECT_LT(std::fabs(side.dot(Ha(1) * side)), 1e-5f);
  // The part within the field's vertical plane, and the inclination column,
  // stay as they are.
  const Eigen::Matrix3f in_plane = Eigen::Matrix3f::Identity() - side * side.transpose();
  EXPECT_TRUE((in_plane * Ha(1)).isApprox(in_plane * Ha(0), 1e-5f));
  EXPECT_EQ(H[1].col(common::error_index::kMagInclination),
            H[0].col(common::error_index::kMagInclination));
}

TEST(MagnetometerModelTest, HeadingOnlyInnovationKeepsPredictedLength) {
  const MagnetometerMeasurementModel field;
  const MagnetometerSensorPoseHeadingOnlyMeasurementModel heading(&field, MagObjects(false));
  PoseState pose;
  pose.state.segment<4>(6) = Eigen::Vector4d(0.1, -0.3, 0.5, 0.8).normalized();
  Eigen::Vector3f h;
  heading.PredictMeasurement(pose, &h);
  // The measurement's horizontal part is rescaled to the predicted length, so readings of the same
  // direction but 0.2, 1 or 3 times the size must give a true measurement of the same length.
  for (float scale : {0.2f, 1.f, 3.f}) {
    common::FilterMeasurement m;
    m.SetValue(scale * Eigen::Vector3f(10.f, 20.f, -35.f));
    Eigen::Vector3f nu, predicted, truth;
    heading.ComputeInnovation(pose, m, &nu, &predicted, &truth);
    EXPECT_EQ(predicted, h);
    EXPECT_NEAR(truth.norm(), h.norm(), 1e-4f) << scale;
    EXPECT_TRUE(nu.isApprox(truth - h)) << scale;
    // The true measurement stays horizontal in the world frame.
    EXPECT_TRUE(HorizontalPart(pose.state.segment<4>(6), truth).isApprox(truth, 1e-5f));
  }
}

TEST(MagnetometerModelTest, HeadingOnlySmallHorizontalFieldUsesFloor) {
  const MagnetometerMeasurementModel field;
  const MagnetometerSensorPoseHeadingOnlyMeasurementModel heading(&field, MagObjects(false));
  const PoseState identity;
  Eigen::Vector3f h;
  heading.PredictMeasurement(identity, &h);
  struct Case {
    Eigen::Vector3f value;
    Eigen::Vector3f expected_truth;
  } cases[] = {
      // Straight down: no horizontal part at all, the true measurement is 0.
      {{0.f, 0.f, -40.f}, Eigen::Vector3f::Zero()},
      // Horizontal length 0.0005 is scaled by |h| / 0.001, not by |h| / 0.0005.
      {{0.0005f, 0.f, -40.f}, {0.5f * h.norm(), 0.f, 0.f}},
  };
  // The floor also avoids a division of zero by zero in the first case. In the second, 0.0005 *
  // |h| / 0.001 gives 0.5 |h|, about 12.3, so a weak horizontal reading is shortened instead of
  // being blown up to full length.
  for (const Case& c : cases) {
    common::FilterMeasurement m;
    m.SetValue(c.value);
    Eigen::Vector3f nu, predicted, truth;
    heading.ComputeInnovation(identity, m, &nu, &predicted, &truth);
    // An absolute distance, because isApprox is relative and against a zero vector would accept
    // nothing but exact zeros.
    EXPECT_LT((truth - c.expected_truth).norm(), 1e-3f) << c.value.transpose();
    // When the true measurement is zero, the innovation is -h and not zero.
    EXPECT_TRUE(nu.isApprox(truth - h));
  }
}

TEST(MagnetometerModelTest, ConstructionChecksItsArguments) {
  const MagnetometerMeasurementModel field;
  // The statement runs in a child process that must die with this text on stderr. Bad arguments
  // are thus caught at construction and not at the first prediction.
  EXPECT_DEATH(MagnetometerSensorPoseMeasurementModel(nullptr, MagObjects(false)),
               "Check failed: mag_model != nullptr");
  EXPECT_DEATH(MagnetometerSensorPoseHeadingOnlyMeasurementModel(&field, nullptr),
               "Check failed: mag_model_objects");
}

// Both modifiers clear the gyroscope-bias rows of a valid update's gain;
// for an invalid one the magnetometer modifier keeps only the inclination
// row and the bias guard keeps nothing.
TEST(GainModifierTest, RowsKeptForValidAndInvalidUpdates) {
  const gain_modifiers::MagnetometerGainModifier mag;
  const gain_modifiers::BiasGuardGainModifier guard;
  struct Case {
    const gain_modifiers::GainModifier* modifier;
    const char* name;
    // Row 12 is the inclination in the error state, though it is element 13 of the state vector:
    // the attitude takes four numbers there as a quaternion and only three as an error.
    int invalid_kept_row;  // -1: none
  };
  MeasurementGain original;
  // Each element is different and none is zero, so a cleared, swapped or altered row cannot pass
  // for the original.
  for (int i = 0; i < original.size(); ++i) original.data()[i] = 1.f + i;
  for (const Case& c : {Case{&mag, "magnetometer", 12}, Case{&guard, "bias guard", -1}}) {
    for (bool valid : {true, false}) {
      // A new copy each time, because ModifyGain works in place.
      MeasurementGain gain = original;
      c.modifier->ModifyGain(valid, &gain);
      for (int row = 0; row < gain.rows(); ++row) {
        // A valid update loses rows 9 to 11 under either modifier and keeps row 12. For an invalid
        // one, -1 matches no row, so everything is expected to be zero.
        const bool kept = valid ? !(row >= 9 && row <= 11) : row == c.invalid_kept_row;
        // Both branches are converted to RowVector3f because row() and Zero() return different
        // expression types, which the conditional operator cannot combine.
        const Eigen::RowVector3f expected =
            kept ? Eigen::RowVector3f(original.row(row)) : Eigen::RowVector3f::Zero();
        EXPECT_EQ(gain.row(row), expected) << c.name << (valid ? " valid" : " invalid")
                                           << ", row " << row;
      }
    }
  }
}

}  // namespace
}  // namespace measurements
}  // namespace motion
