/*
 * Checks the sphere fit that finds a magnetometer's offset, starting with its numerical routines
 * and ending with the calibrator built on them. The linear solver and eigenvalue routine are
 * compared with double-precision Eigen results on random input. The fit itself is tested on
 * spheres of known centre and radius by accumulating points, normalising and then fitting. The
 * diversity checker is given points that are too close, too far or well spread. The calibrator
 * tests feed samples in time order and watch when a batch is evaluated, dropped or refused.
 */
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "motion/calibration/online/mag_diverse_cal.h"
#include "motion/calibration/online/sphere_fit_numerics.h"
#include "tests/calibration/online_calibration_fixture.h"

namespace online_calibration {
namespace {

using keelmark_test::OffsetError;
using keelmark_test::SimulatedSamples;

// Marks input that must neither hang a routine nor reach a published offset.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// --- numerical routines against plain reference computations -------------

TEST(SphereFitNumericsTest, LuSolveMatchesAReferenceOnRandomSystems) {
  // A fixed seed makes every run draw the same systems, so a failing trial number can be
  // reproduced.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-10.f, 10.f);
  for (int trial = 0; trial < 200; ++trial) {
    Eigen::Matrix4f a;
    Eigen::Vector4f b;
    for (int i = 0; i < 16; ++i) a(i) = u(rng);
    for (int i = 0; i < 4; ++i) b(i) = u(rng);
    const Eigen::Matrix4d ad = a.cast<double>();
    // A small singular value magnifies rounding errors in single precision, and the comparison
    // would then measure the matrix instead of the solver.
    if (ad.jacobiSvd().singularValues().minCoeff() < 0.5) continue;  // keep it well posed
    Eigen::Vector4f x;
    SolveLu4(a, b, &x);
    const Eigen::Vector4d reference = ad.fullPivLu().solve(b.cast<double>());
    // The tolerance grows with the solution: for a length of 9 it is 1e-3 * 10 = 0.01, while near
    // zero it stays at 1e-3.
    EXPECT_LT((x.cast<double>() - reference).norm(), 1e-3 * (1.0 + reference.norm())) << trial;
  }
}

TEST(SphereFitNumericsTest, PivotFloorLeavesTheColumnAndNeverCrashes) {
  // A column below the floor: that unknown cannot be solved for and comes
  // out non-finite; a pivot just above the floor is still eliminated.
  Eigen::Matrix4f a = Eigen::Matrix4f::Identity();
  // Half the floor, in an otherwise identity matrix, so the other unknowns have obvious answers
  // and a disturbance of them would show.
  a(2, 2) = 0.5f * kNumericFloor;
  Eigen::Vector4f x;
  SolveLu4(a, Eigen::Vector4f(1.f, 2.f, 3.f, 4.f), &x);
  EXPECT_FLOAT_EQ(x[0], 1.f);
  EXPECT_FLOAT_EQ(x[3], 4.f);
  // The unknown may be huge or infinite here, but not NaN, which would fail the comparison.
  EXPECT_GT(std::fabs(x[2]), 1e5f);
  a(2, 2) = 0.f;
  SolveLu4(a, Eigen::Vector4f(1.f, 2.f, 3.f, 4.f), &x);
  // With an exact zero on the diagonal the division gives no finite value. Callers have to check
  // the solution, since the solver does not stop.
  EXPECT_FALSE(std::isfinite(x[2]));
  a(2, 2) = 2.f * kNumericFloor;
  a(3, 2) = 1e-6f;  // below the pivot, eliminated with it
  SolveLu4(a, Eigen::Vector4f(1.f, 2.f, 3.f, 4.f), &x);
  EXPECT_NEAR(x[2], 3.f / (2.f * kNumericFloor), 1.f);
  // The last row reads 1e-6 * x[2] + x[3] = 4, so x[3] shows whether the entry under the pivot was
  // really eliminated.
  EXPECT_NEAR(x[3], 4.f - 1e-6f * x[2], 1e-3f);
}

TEST(SphereFitNumericsTest, JacobiEigenvaluesMatchAReferenceOnRandomSymmetricMatrices) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-50.f, 50.f);
  for (int trial = 0; trial < 300; ++trial) {
    Eigen::Matrix3f m;
    for (int i = 0; i < 3; ++i) {
      // Draws the upper triangle and mirrors it, as the routine is meant for symmetric matrices.
      for (int j = i; j < 3; ++j) m(i, j) = m(j, i) = u(rng);
    }
    if (trial % 3 == 0) m(0, 1) = m(1, 0) = 0.f;  // some already partly diagonal
    Eigen::Vector3f got = SymmetricEigenvalues3(m);
    Eigen::Vector3d want =
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(m.cast<double>()).eigenvalues();
    // The routine promises no order, while Eigen's solver returns the values ascending, so sorting
    // is needed before comparing them one by one.
    std::sort(got.data(), got.data() + 3);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-3 * (1.0 + std::fabs(want[i])));
  }
  // Diagonal input is returned as it is; non-finite input still returns.
  EXPECT_EQ(SymmetricEigenvalues3(Eigen::Vector3f(1.f, 2.f, 3.f).asDiagonal()),
            Eigen::Vector3f(1.f, 2.f, 3.f));
  Eigen::Matrix3f bad = Eigen::Matrix3f::Constant(kNaN);
  // Getting here is half of the check, because an iteration that waits for NaN to become small
  // would never end.
  EXPECT_FALSE(SymmetricEigenvalues3(bad).allFinite());
}

TEST(SphereFitNumericsTest, KasaFitFindsCentreAndRadiusOfNoisySpheres) {
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0.f, 1.f);
  // Radii from 25 to 65 stay well inside the limits of 20 and 70 passed to the fit, so noise
  // cannot cause a refusal.
  std::uniform_real_distribution<float> u(-60.f, 60.f), r(25.f, 65.f);
  for (int trial = 0; trial < 50; ++trial) {
    const Eigen::Vector3f centre(u(rng), u(rng), u(rng));
    const float radius = r(rng);
    KasaFit fit;
    for (int i = 0; i < 200; ++i) {
      // A normalised vector of three independent Gaussian values is spread evenly over the sphere,
      // without the crowding that random angles would give at the poles.
      const Eigen::Vector3f dir = Eigen::Vector3f(n(rng), n(rng), n(rng)).normalized();
      const Eigen::Vector3f p = centre + radius * dir + 0.1f * Eigen::Vector3f(n(rng), n(rng), n(rng));
      fit.Accumulate(p.x(), p.y(), p.z());
    }
    EXPECT_EQ(fit.n, 200u);
    // Turns the accumulated sums into means and has to come before the fit. The count is checked
    // ahead of it, while it is still the plain number of points.
    fit.Normalize();
    Eigen::Vector3f c;
    float got_radius = 0.f;
    EXPECT_TRUE(fit.Fit(&c, &got_radius, 70.f, 20.f));
    EXPECT_LT((c - centre).norm(), 0.1f) << trial;
    EXPECT_NEAR(got_radius, radius, 0.1f) << trial;
  }
}

// Means of the six points (+-r, 0, 0), (0, +-r, 0), (0, 0, +-r).
KasaFit AxisPoints(float radius) {
  // The points lie symmetrically about the origin, so the fit must return the centre (0, 0, 0) and
  // exactly the given radius.
  KasaFit fit;
  for (int axis = 0; axis < 3; ++axis) {
    for (float sign : {1.f, -1.f}) {
      float p[3] = {0.f, 0.f, 0.f};
      p[axis] = sign * radius;
      fit.Accumulate(p[0], p[1], p[2]);
    }
  }
  fit.Normalize();
  return fit;
}

TEST(SphereFitNumericsTest, RadiusLimitsAreExclusive) {
  const struct {
    float radius;
    bool accepted;
  } cases[] = {{20.f, false}, {70.f, false}, {20.5f, true}, {69.5f, true}, {10.f, false}};
  for (const auto& c : cases) {
    Eigen::Vector3f centre;
    // Starts at an impossible value, so the check below proves that the fit wrote the radius even
    // when it refused it.
    float radius = -1.f;
    EXPECT_EQ(AxisPoints(c.radius).Fit(&centre, &radius, 70.f, 20.f), c.accepted) << c.radius;
    EXPECT_FLOAT_EQ(radius, c.radius);  // written in any case
    EXPECT_LT(centre.norm(), 1e-4f);
  }
}

// --- diversity checker -----------------------------------------------------

DiversityChecker PresetChecker() {
  // The sphere-fit parameters are not used here, but the preset function refuses a null pointer
  // for them.
  SphereFitParameters sphere_fit;
  DiversityParameters diversity;
  EXPECT_TRUE(GetMagDiverseCalPreset(3, &sphere_fit, &diversity));
  DiversityChecker checker;
  checker.Initialize(diversity);
  return checker;
}

TEST(DiversityCheckerTest, NearPointsAreRejectedAndFarPointsCountViolations) {
  DiversityChecker checker = PresetChecker();
  // Distances are compared squared: 576 is 24 uT squared, half the local field of 48 uT.
  EXPECT_FLOAT_EQ(checker.threshold(), 48.f * 48.f * 0.25f);  // 576
  // The upper limit is squared as well: 48 * 2.552 is about 122.5 uT.
  EXPECT_NEAR(checker.max_distance(), 48.f * 48.f * 2.552f * 2.552f, 0.1f);
  // Within 24 uT of the first point: only the first is kept.
  for (int i = 0; i < 40; ++i) {
    // The x values cycle from 30 to 34.5, so no point is more than 4.5 uT from the first.
    const float p[3] = {30.f + 0.5f * static_cast<float>(i % 10), 0.f, 10.f};
    checker.Update(p);
  }
  EXPECT_EQ(checker.num_points(), 1u);
  const float centre[3] = {0.f, 0.f, 0.f};
  // One stored point is far below the preset's minimum of 8 diverse vectors, so the check fails
  // whatever the spread of the norms.
  EXPECT_FALSE(checker.NormQuality(centre));
  // Farther than about 122.5 uT: one violation, which alone fails the check.
  const float far[3] = {30.f + 123.f, 0.f, 10.f};
  checker.Update(far);
  // The far point is counted as a violation but not stored.
  EXPECT_EQ(checker.num_points(), 1u);
  EXPECT_EQ(checker.num_max_distance_violations(), 1u);
}

TEST(DiversityCheckerTest, NormQualityOnSpreadPointsAroundTheCentre) {
  // Twelve points on a sphere of radius 45 around c, pairwise farther apart
  // than 24 uT: the icosahedron's vertices.
  const float g = (1.f + std::sqrt(5.f)) / 2.f;
  std::vector<Eigen::Vector3f> dirs;
  // Each pass adds three vertices, so the four sign combinations give twelve. At radius 45
  // neighbours are about 47 uT apart and opposite ones 90 uT, between the checker's limits of 24
  // and 122.5 uT.
  for (float a : {-1.f, 1.f}) {
    for (float b : {-g, g}) {
      dirs.emplace_back(0.f, a, b);
      dirs.emplace_back(a, b, 0.f);
      dirs.emplace_back(b, 0.f, a);
    }
  }
  const Eigen::Vector3f c(10.f, -5.f, 20.f);
  // Half of the points move out and half in, so the variance of their distances is the jitter
  // squared. A jitter of 2 gives about 4, below the preset's threshold of 6, while 4 gives about
  // 16 and fails.
  const struct {
    float radius_jitter;  // alternating +-, uT
    bool good;
  } cases[] = {{0.f, true}, {2.f, true}, {4.f, false}, {6.f, false}};
  for (const auto& k : cases) {
    DiversityChecker checker = PresetChecker();
    for (size_t i = 0; i < dirs.size(); ++i) {
      const float r = 45.f + ((i % 2) != 0u ? k.radius_jitter : -k.radius_jitter);
      const Eigen::Vector3f p = c + r * dirs[i].normalized();
      checker.Update(p.data());
    }
    // If a point had been turned away, the variance would no longer be the one the table assumes.
    ASSERT_EQ(checker.num_points(), 12u);
    EXPECT_EQ(checker.NormQuality(c.data()), k.good) << k.radius_jitter;
  }
}

// --- sphere-fit engine and MagDiverseCal -----------------------------------

MagDiverseCal PresetMagDiverseCal() {
  // Preset 3 has a batch window of 3 s, which the sample times in the tests below depend on.
  SphereFitParameters sphere_fit;
  DiversityParameters diversity;
  EXPECT_TRUE(GetMagDiverseCalPreset(3, &sphere_fit, &diversity));
  return MagDiverseCal(sphere_fit, diversity);
}

TEST(MagDiverseCalTest, PresetsByTheSelector) {
  SphereFitParameters s;
  DiversityParameters d;
  EXPECT_FALSE(GetMagDiverseCalPreset(3, nullptr, &d));
  EXPECT_FALSE(GetMagDiverseCalPreset(3, &s, nullptr));
  // Selectors 2 and 3 lengthen the window to 3 s; the others tried here, 7 included, succeed with
  // 1 s.
  for (int selector : {0, 1, 2, 3, 4, 7}) {
    ASSERT_TRUE(GetMagDiverseCalPreset(selector, &s, &d));
    EXPECT_EQ(s.min_batch_window_us, selector == 2 || selector == 3 ? 3000000u : 1000000u);
    EXPECT_FLOAT_EQ(d.var_threshold, 6.f);
    EXPECT_FLOAT_EQ(d.local_field, 48.f);
    EXPECT_EQ(d.min_num_diverse_vectors, 8u);
    EXPECT_EQ(d.max_num_max_distance, 1u);
  }
}

TEST(MagDiverseCalTest, DiverseTurnsGiveTheOffsetAndOneAxisTurnsGiveNothing) {
  struct Case {
    const char* script;
    bool calibrates;
  };
  const Case cases[] = {
      {"still:1,tumble:60", true},
      {"still:1,rotate-z:8,rotate-z:8,rotate-z:8", false},
      {"still:1,rotate-x:8,rotate-x:8,rotate-x:8", false},
      {"still:1,figure-eight:30", false},
      {"still:30", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    MagDiverseCal cal = PresetMagDiverseCal();
    int results = 0;
    float worst = 0.f;
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (const SensorData& s : SimulatedSamples(c.script)) {
      if (cal.SetMeasurement(s) == NO_UPDATE) continue;
      ++results;
      const CalibrationDataThreeAxis& r = cal.GetSensorCalibration();
      EXPECT_EQ(r.sensor_type, 3);
      EXPECT_FLOAT_EQ(r.quality_value, 5.f);
      EXPECT_EQ(r.quality_level, 4);
      // A result carries the time of the sample that completed its batch.
      EXPECT_EQ(r.update_time_ns, s.timestamp_ns);
      worst = std::max(worst, OffsetError(r));
      sum += Eigen::Vector3f(r.offset[0], r.offset[1], r.offset[2]);
      // Without this the flag would stay set, and each later sample would count as another result.
      cal.ResetNewCalibrationFlag();
    }
    if (c.calibrates) {
      // Every result close to the offset, their mean within 1.5 uT.
      const float mean_error =
          (sum / static_cast<float>(results) - keelmark_test::TrueMagOffset().cast<float>()).norm();
      EXPECT_GE(results, 5);
      // The limit leaves room for the soft iron, which shifts the fitted centre; averaging the
      // results evens out part of that, hence the tighter limit on their mean.
      EXPECT_LT(worst, 2.f);
      EXPECT_LT(mean_error, 1.5f);
      std::printf("MagDiverseCal: %d results, worst offset error %.2f uT, error of their mean %.2f uT\n",
                  results, worst, mean_error);
      // The simulated field is 45 uT, so a fit on a small patch with a much smaller radius would
      // be noticed.
      EXPECT_GT(cal.sphere_fit().radius(), 40.f);
    } else {
      EXPECT_EQ(results, 0);
      EXPECT_FLOAT_EQ(cal.GetSensorCalibration().quality_value, -1.f);
    }
  }
}

// A sample on a sphere of radius 45 around (20, -15, 30), direction k of a
// spiral that covers the sphere in 60 steps.
SensorData SpiralSample(int k, int64_t t_ns) {
  // The height falls in equal steps from about 0.983 at k = 0 to -0.983 at k = 59, which gives
  // each sample an equal share of the sphere's surface.
  const float z = 1.f - 2.f * (static_cast<float>(k % 60) + 0.5f) / 60.f;
  // The golden angle in radians, which keeps successive samples far apart. It uses k itself, so a
  // second pass of 60 repeats the heights at other angles.
  const float phi = 2.39996f * static_cast<float>(k);
  const float r = std::sqrt(1.f - z * z);
  SensorData s;
  s.type = 3;
  s.timestamp_ns = t_ns;
  s.data[0] = 20.f + 45.f * r * std::cos(phi);
  s.data[1] = -15.f + 45.f * r * std::sin(phi);
  s.data[2] = 30.f + 45.f * z;
  return s;
}

TEST(MagDiverseCalTest, BatchIsEvaluatedOnceItSpansTheWindow) {
  // 26 samples spread over 2.9 s: not evaluated yet; a sample at 3.1 s is.
  MagDiverseCal cal = PresetMagDiverseCal();
  const int64_t t0 = 5000000000;
  // Taking every second direction lets 27 samples reach most of the way down the spiral, so the
  // batch is diverse enough when the window closes.
  for (int k = 0; k < 25; ++k) {
    EXPECT_EQ(cal.SetMeasurement(SpiralSample(k * 2, t0 + k * 100000000LL)), NO_UPDATE);
  }
  EXPECT_EQ(cal.SetMeasurement(SpiralSample(50, t0 + 2900000000LL)), NO_UPDATE);
  EXPECT_EQ(cal.sphere_fit().kasa().n, 26u);
  EXPECT_EQ(cal.SetMeasurement(SpiralSample(52, t0 + 3100000000LL)), OFFSET);
  // The sample that triggers the evaluation belongs to the batch it ends and does not open the
  // next one.
  EXPECT_EQ(cal.sphere_fit().kasa().n, 0u);  // batch ended
  // The samples lie exactly on the sphere, so the error left is that of rounding.
  EXPECT_LT(OffsetError(cal.GetSensorCalibration()), 0.05f);
  EXPECT_EQ(cal.GetSensorCalibration().update_time_ns, t0 + 3100000000LL);
  // The engine keeps microseconds: 8.1 s is 8100000000 ns here and 8100000 us there.
  EXPECT_EQ(cal.sphere_fit().update_time_us(), static_cast<uint64_t>(t0 + 3100000000LL) / 1000u);
  // Stays set until the owner clears it; other types leave it alone.
  SensorData gyro;
  gyro.type = 2;
  EXPECT_EQ(cal.SetMeasurement(gyro), OFFSET);
}

TEST(MagDiverseCalTest, StaleBatchesAreDroppedAfterFifteenSeconds) {
  MagDiverseCal cal = PresetMagDiverseCal();
  const int64_t t0 = 1000000000;
  for (int k = 0; k < 10; ++k) cal.SetMeasurement(SpiralSample(k, t0 + k * 1000000000LL));
  // The batch spans 9 s by now, three times the window, and is still open: time alone does not get
  // ten samples evaluated.
  EXPECT_EQ(cal.sphere_fit().kasa().n, 10u);
  // At 15.1 s after the first sample the batch is too old. This sample goes with it, leaving a
  // count of zero.
  cal.SetMeasurement(SpiralSample(10, t0 + 15100000000LL));
  EXPECT_EQ(cal.sphere_fit().kasa().n, 0u);
}

TEST(MagDiverseCalTest, DegenerateBatchesAreRefusedWithoutANaNBias) {
  const struct {
    const char* name;
    // A plain function pointer is enough, as lambdas without captures convert to one.
    SensorData (*sample)(int k, int64_t t);
  } cases[] = {
      {"all equal",
       [](int, int64_t t) {
         SensorData s = SpiralSample(0, t);
         return s;
       }},
      {"collinear",
       [](int k, int64_t t) {
         SensorData s = SpiralSample(0, t);
         // Runs from -48 to 48 in steps of 12 and is added to all three axes, so the points lie on
         // one line through the centre and define no sphere.
         const float f = static_cast<float>(k % 9) * 12.f - 48.f;
         s.data[0] = 20.f + f;
         s.data[1] = -15.f + f;
         s.data[2] = 30.f + f;
         return s;
       }},
      {"NaN in every batch",
       [](int k, int64_t t) {
         SensorData s = SpiralSample(k, t);
         // At 50 ms per sample a 3 s window holds about 60 samples, so each batch gets around a
         // dozen NaN values.
         if (k % 5 == 0) s.data[1] = kNaN;
         return s;
       }},
      {"planar circle",
       [](int k, int64_t t) {
         SensorData s = SpiralSample(0, t);
         const float a = 0.7f * static_cast<float>(k);
         s.data[0] = 20.f + 45.f * std::cos(a);
         s.data[1] = -15.f + 45.f * std::sin(a);
         // All points share one height, so spheres centred anywhere on the line through (20, -15)
         // along z fit them equally well.
         s.data[2] = 30.f;
         return s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MagDiverseCal cal = PresetMagDiverseCal();
    // 200 samples cover 9.95 s, more than three windows, so a refusal must hold for repeated
    // batches.
    for (int k = 0; k < 200; ++k) {
      EXPECT_EQ(cal.SetMeasurement(c.sample(k, 1000000000LL + k * 50000000LL)), NO_UPDATE);
    }
    const float* bias = cal.sphere_fit().GetBias();
    // Exactly zero, the starting value: a refused fit must not leave a partial result behind.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bias[i], 0.f);
    EXPECT_FLOAT_EQ(cal.GetSensorCalibration().quality_value, -1.f);
  }
}

TEST(MagDiverseCalTest, SeedAndTemperature) {
  MagDiverseCal cal = PresetMagDiverseCal();
  CalibrationDataThreeAxis seed;
  seed.sensor_type = 2;
  EXPECT_FALSE(cal.SetInitialCalibration(seed));
  seed.sensor_type = 3;
  seed.offset[0] = 7.f;
  // The seed's own quality is ignored; the checks below expect the uncalibrated values -1 and 0,
  // with the offset taken over.
  seed.quality_value = 2.f;
  seed.quality_level = 3;
  EXPECT_TRUE(cal.SetInitialCalibration(seed));
  EXPECT_FLOAT_EQ(cal.GetSensorCalibration().offset[0], 7.f);
  EXPECT_FLOAT_EQ(cal.GetSensorCalibration().quality_value, -1.f);
  EXPECT_EQ(cal.GetSensorCalibration().quality_level, 0);

  SensorData temperature;
  temperature.type = 4;
  temperature.data[0] = 31.5f;
  // The temperature is remembered without an update and is attached to the next fitted offset.
  EXPECT_EQ(cal.SetMeasurement(temperature), NO_UPDATE);
  const int64_t t0 = 1000000000;
  CalibrationUpdateFlags flags = NO_UPDATE;
  // Stops at the first result. Forty samples at 100 ms reach 3.9 s, enough for one 3 s window.
  for (int k = 0; k < 40 && flags == NO_UPDATE; ++k) {
    flags = cal.SetMeasurement(SpiralSample(k, t0 + k * 100000000LL));
  }
  ASSERT_EQ(flags, OFFSET);
  EXPECT_FLOAT_EQ(cal.GetSensorCalibration().offset_temperature_c, 31.5f);
  // The fit replaces the seeded offset of 7 completely instead of blending with it.
  EXPECT_LT(OffsetError(cal.GetSensorCalibration()), 0.05f);
}

}  // namespace
}  // namespace online_calibration
