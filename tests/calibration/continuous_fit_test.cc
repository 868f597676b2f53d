// The continuous magnetometer fit, through the in-situ calibrator as the
// estimator builds it: a raw magnetometer with a large offset and soft iron
// tumbled, a magnet carried for a while, and motions that must not give a
// calibration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "motion/calibration/insitu_batch_cal.h"
#include "tests/calibration/online_calibration_fixture.h"

namespace {

using motion::common::ThreeAxisCalibrationData;

constexpr uint32_t kAlgorithms[] = {1, 3};  // sphere fits; with the gyroscope-aided estimate

struct Published {
  int64_t t_ns;
  Eigen::Vector3f bias;
  Eigen::Matrix3f scale;
};

std::vector<Published> Calibrate(uint32_t algorithm, bool soft_iron,
                           const std::vector<online_calibration::SensorData>& samples) {
  motion::proto::InSituCalibrationConfiguration settings;
  std::memset(&settings, 0, sizeof(settings));
  settings.magnetometer_algorithm = algorithm;
  settings.has_continuous_fit = true;
  settings.continuous_fit.soft_iron = soft_iron;
  motion::calibration::InSituBatchCal calibrator(settings);
  std::vector<Published> published;
  // The record as the calibration manager merges it: bias and matrix parts.
  ThreeAxisCalibrationData merged;
  calibrator.RegisterUpdateCallback(
      [&](const ThreeAxisCalibrationData& c, motion::calibration::CalibrationTypeFlags flags) {
        if (motion::calibration::HasFlag(flags, motion::calibration::BIAS)) {
          merged.SetBias(c.bias(), c.source(), c.bias_timestamp_ns());
        }
        if (motion::calibration::HasFlag(flags, motion::calibration::CROSS_AXIS)) {
          merged.SetScaleMatrix(c.scale_matrix(), c.source(), c.scale_timestamp_ns());
        }
        if (motion::calibration::HasFlag(flags, motion::calibration::BIAS)) {
          published.push_back({c.bias_timestamp_ns(), merged.bias(), merged.scale_matrix()});
        }
      });
  for (const auto& s : samples) {
    motion::common::Sensor3Axis sample;
    sample.sensor_type = s.type;
    sample.timestamp_ns = s.timestamp_ns;
    sample.data = Eigen::Vector3f(s.data[0], s.data[1], s.data[2]);
    calibrator.SetMeasurement(sample);
  }
  return published;
}

// The newest calibration published at or before t_s; null before the first.
const Published* At(const std::vector<Published>& published, double t_s) {
  const Published* latest = nullptr;
  for (const auto& p : published) {
    if (static_cast<double>(p.t_ns) * 1e-9 <= t_s) latest = &p;
  }
  return latest;
}

TEST(ContinuousFitTest, TumbleWithALargeOffsetAndSoftIronConverges) {
  keelmark_tools::SimulationOptions options;
  options.seed = 11;
  options.mag_hard_iron_ut = Eigen::Vector3d(50.0, -45.0, 40.0);  // 78.5 uT
  options.mag_soft_iron << 1.05, 0.02, -0.01,
                           0.02, 0.96, 0.015,
                           -0.01, 0.015, 1.02;
  const auto samples = keelmark_test::SimulatedSamples("still:2,tumble:40", options);
  for (const uint32_t algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm);
    const auto published = Calibrate(algorithm, /*soft_iron=*/true, samples);
    ASSERT_FALSE(published.empty());
    // A first calibration within seconds of the tumble turning the device
    // over (one turn about its x axis takes 5.5 s); the soft iron still
    // bends the sphere fit by a few uT then.
    const Published* first = At(published, 14.0);
    ASSERT_NE(first, nullptr);
    EXPECT_LT((first->bias.cast<double>() - options.mag_hard_iron_ut).norm(), 6.0);
    // Refined to a fraction of a uT, with the soft iron undone: the
    // calibration matrix times the distortion is a multiple of the identity.
    const Published& last = published.back();
    EXPECT_LT((last.bias.cast<double>() - options.mag_hard_iron_ut).norm(), 0.3);
    Eigen::Matrix3d undone = last.scale.cast<double>() * options.mag_soft_iron;
    undone /= std::cbrt(undone.determinant());
    EXPECT_LT((undone - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 0.01) << undone;
    // Without the ellipsoid fit the soft iron stays in the matrix.
    const auto sphere_only = Calibrate(algorithm, /*soft_iron=*/false, samples);
    ASSERT_FALSE(sphere_only.empty());
    EXPECT_TRUE(sphere_only.back().scale.isIdentity());
  }
}

TEST(ContinuousFitTest, AMagnetAttachedAndRemovedIsFollowed) {
  keelmark_tools::SimulationOptions options;
  options.seed = 5;
  options.mag_hard_iron_ut = keelmark_test::TrueMagOffset();
  options.magnet_ut = Eigen::Vector3d(12.0, -8.0, 15.0);
  options.magnet_from_s = 30.0;
  options.magnet_to_s = 55.0;
  const auto samples = keelmark_test::SimulatedSamples("still:2,tumble:80", options);
  const Eigen::Vector3d with_magnet = options.mag_hard_iron_ut + options.magnet_ut;
  for (const uint32_t algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm);
    const auto published = Calibrate(algorithm, /*soft_iron=*/false, samples);
    const struct {
      double t_s;
      Eigen::Vector3d offset;
    } checks[] = {{29.5, options.mag_hard_iron_ut}, {38.0, with_magnet}, {54.5, with_magnet},
                  {63.0, options.mag_hard_iron_ut}, {81.0, options.mag_hard_iron_ut}};
    for (const auto& check : checks) {
      SCOPED_TRACE(check.t_s);
      const Published* p = At(published, check.t_s);
      ASSERT_NE(p, nullptr);
      EXPECT_LT((p->bias.cast<double>() - check.offset).norm(), 1.0) << p->bias.transpose();
    }
  }
}

TEST(ContinuousFitTest, MotionThatDoesNotFixTheCentreGivesNoCalibration) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"at rest", "still:40"},
      {"turns about the vertical only", "rotate-z:10,rotate-z:10,rotate-z:10,rotate-z:10"},
      {"turns about one body axis only", "rotate-x:10,rotate-x:10,rotate-x:10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = keelmark_test::SimulatedSamples(c.script);
    for (const uint32_t algorithm : kAlgorithms) {
      SCOPED_TRACE(algorithm);
      for (const auto& p : Calibrate(algorithm, /*soft_iron=*/true, samples)) {
        // The gyroscope-aided estimate may publish from a turn about one
        // axis; a sphere fit never does.
        ADD_FAILURE() << "published " << p.bias.transpose() << " at " << p.t_ns * 1e-9 << " s";
      }
    }
  }
}

}  // namespace
