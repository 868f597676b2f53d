/*
 * Exercises online magnetometer calibration with gyroscope help, from its building blocks up to
 * the whole algorithm. The early tests feed a queue and a pairer by hand; the estimator tests then
 * turn an exact field by known rates, so the bias to be found is known in advance. Detector tests
 * step a field in and out of a disturbance on a fixed time grid. The last group drives the
 * complete calibrator with simulated recordings or hand-made samples, reading the result after
 * each reported update and then clearing the flag. Sensor type 2 is the gyroscope and type 3 the
 * magnetometer throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "motion/calibration/online/array_queue.h"
#include "motion/calibration/online/gyro_aided_bias_estimator.h"
#include "motion/calibration/online/mag_anomaly_detector.h"
#include "motion/calibration/online/mag_gyro_diverse_cal.h"
#include "motion/calibration/online/mag_gyro_pairer.h"
#include "tests/calibration/online_calibration_fixture.h"

namespace online_calibration {
namespace {

using keelmark_test::OffsetError;
using keelmark_test::SimulatedSamples;

// Timestamps are in nanoseconds, so the step of 20000000 used in the loops below is 20 ms, or 50
// samples a second.
constexpr int64_t kSecond = 1000000000;

// The y and z readings default to zero, which lets tests that care about timing or one axis pass a
// single value.
SensorData Sample(uint8_t type, int64_t t, float x, float y = 0.f, float z = 0.f) {
  SensorData s;
  s.type = type;
  s.timestamp_ns = t;
  s.data[0] = x;
  s.data[1] = y;
  s.data[2] = z;
  return s;
}

// Parameters of preset 1, filled during construction. The check is an EXPECT because gtest's fatal
// assertions cannot be used in a constructor, so a failed lookup is reported but the test carries
// on.
struct Presets {
  GyroAidedBiasParameters estimator;
  SphereFitParameters sphere_fit;
  DiversityParameters diversity;
  MagAnomalyParameters anomaly;
  Presets() { EXPECT_TRUE(GetMagGyroDiverseCalPreset(1, &estimator, &sphere_fit, &diversity, &anomaly)); }
};

// --- fixed-capacity queue --------------------------------------------------

TEST(ArrayQueueTest, WrapsAroundAndRefusesWhenFull) {
  ArrayQueue<int, 3> q;
  EXPECT_TRUE(q.empty());
  // The values carry the round number, so an element left over from an earlier round would show:
  // round 2 must read 21, 22 and 23.
  for (int round = 0; round < 4; ++round) {  // head and tail wrap several times
    EXPECT_TRUE(q.push_back(10 * round + 1));
    EXPECT_TRUE(q.push_back(10 * round + 2));
    EXPECT_TRUE(q.push_back(10 * round + 3));
    // A refused push must leave the contents alone; the checks after it would see 99 at the back
    // or a size other than 3.
    EXPECT_FALSE(q.push_back(99));
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.front(), 10 * round + 1);
    EXPECT_EQ(q.back(), 10 * round + 3);
    // Indexing counts from the oldest element, not from a storage slot.
    EXPECT_EQ(q[1], 10 * round + 2);
    q.pop_front();
    EXPECT_EQ(q.front(), 10 * round + 2);
    q.pop_front();
    q.pop_front();
    EXPECT_TRUE(q.empty());
  }
  q.push_back(5);
  q.clear();
  EXPECT_EQ(q.size(), 0u);
}

// EXPECT_DEATH runs its statement in a child process, so the queue in this process is untouched by
// the aborted calls and is still empty for the next one.
TEST(ArrayQueueDeathTest, EmptyAccessAborts) {
  ArrayQueue<int, 4> q;
  EXPECT_DEATH(q.pop_front(), "Aborting with code 4294967295");
  EXPECT_DEATH(q.front(), "Aborting with code");
  EXPECT_DEATH(q.back(), "Aborting with code");
  // With one element stored, index 1 is out of range although the capacity is 4: the bound is the
  // current size.
  q.push_back(1);
  EXPECT_DEATH(q[1], "Aborting with code");
}

// --- pairer ------------------------------------------------------------------

TEST(MagGyroPairerTest, PairsAtEqualTimesAndInterpolatesBetween) {
  MagGyroPairer pairer;
  pairer.Add(Sample(2, 100, 1.f, 2.f, 3.f));
  pairer.Add(Sample(3, 100, 40.f));  // same time: no interpolation
  ASSERT_EQ(pairer.pairs().size(), 1u);
  // In a pair, first is the magnetometer sample and second the gyroscope sample, whichever arrived
  // earlier.
  EXPECT_EQ(pairer.pairs().front().second.data[1], 2.f);
  EXPECT_EQ(pairer.pairs().front().first.data[0], 40.f);
  // Finished pairs stay until the caller removes them, so each step empties the queue to let the
  // next size check count new pairs alone.
  pairer.pairs().pop_front();

  pairer.Add(Sample(3, 150, 41.f));  // waits for the gyroscope sample after it
  EXPECT_TRUE(pairer.pairs().empty());
  // Time 150 lies halfway between 100 and 200, so x becomes 1 + 0.5 * (3 - 1) = 2 and z becomes 3
  // + 0.5 * (5 - 3) = 4.
  pairer.Add(Sample(2, 200, 3.f, 4.f, 5.f));
  ASSERT_EQ(pairer.pairs().size(), 1u);
  const SensorDataPair& p = pairer.pairs().front();
  // The interpolated sample takes the magnetometer's time but keeps the gyroscope's type.
  EXPECT_EQ(p.second.timestamp_ns, 150);
  EXPECT_EQ(p.second.type, 2);
  EXPECT_FLOAT_EQ(p.second.data[0], 2.f);  // mean of the two around it
  EXPECT_FLOAT_EQ(p.second.data[2], 4.f);
  pairer.pairs().pop_front();

  // Older than every buffered gyroscope sample: waits, and is dropped once
  // a newer magnetometer sample arrives.
  pairer.Add(Sample(3, 50, 1.f));
  pairer.Add(Sample(3, 250, 2.f));
  // One queued sample means that the one at 50 is gone; the one at 250 still waits, as the newest
  // gyroscope sample is at 200.
  EXPECT_EQ(pairer.queued_first(), 1u);
  pairer.Add(Sample(2, 300, 3.f, 4.f, 5.f));
  ASSERT_EQ(pairer.pairs().size(), 1u);
  EXPECT_EQ(pairer.pairs().front().first.timestamp_ns, 250);
  pairer.pairs().pop_front();
  // Same timestamp as the last queued gyroscope sample: ignored.
  const size_t queued = pairer.queued_second();
  pairer.Add(Sample(2, 300, 9.f));
  EXPECT_EQ(pairer.queued_second(), queued);
  // Other types are ignored.
  pairer.Add(Sample(1, 300, 9.f));
  EXPECT_EQ(pairer.queued_first(), 0u);
}

TEST(MagGyroPairerTest, PairsBeyondTheCapacityAreLost) {
  MagGyroPairer pairer;
  // The magnetometer samples, at times 10 to 24, arrive before any gyroscope sample and have to
  // wait. The gyroscope samples at 0 and 100 then bracket all of them at once.
  for (int k = 0; k < 15; ++k) pairer.Add(Sample(3, 10 + k, 1.f));
  pairer.Add(Sample(2, 0, 0.f));
  pairer.Add(Sample(2, 100, 1.f));
  EXPECT_EQ(pairer.pairs().size(), MagGyroPairer::kMaxPairs);
  // Samples whose pairs found no room are consumed too, not kept for later.
  EXPECT_EQ(pairer.queued_first(), 0u);
  // Index 9 holds time 19, which is 10 + 9, so the earliest samples are the ones that survive.
  EXPECT_EQ(pairer.pairs()[9].first.timestamp_ns, 19);
}

// --- gyroscope-aided estimator ----------------------------------------------

// Pairs of an exact field turning at a constant rate about `axis_of(t)`,
// with the magnetometer offset by `bias`, at 50 Hz.
template <typename AxisOf>
uint8_t RunRotation(GyroAidedBiasEstimator* e, const Eigen::Vector3f& bias, double seconds,
                    AxisOf axis_of, int64_t* final_time = nullptr) {
  // The field in the world frame, about 45 uT long: the root of 24.3^2 + 37.9^2.
  const Eigen::Vector3d field(0.0, 24.3, -37.9);
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
  // Collects every flag returned during the run, so callers can also check that a flag never
  // appeared.
  uint8_t all = 0;
  const double dt = 0.02;
  for (int k = 0; k * dt < seconds; ++k) {
    // Time is computed from the step number in integers, so rounding does not build up over a long
    // run.
    const int64_t t = kSecond + static_cast<int64_t>(k) * 20000000;
    const Eigen::Vector3d w = axis_of(k * dt);
    // The quaternion turns device coordinates into world coordinates, so its conjugate brings the
    // field into the device frame. The bias is added after that, since it is fixed to the sensor
    // and must not turn with the field.
    const Eigen::Vector3f m = (q.conjugate() * field).cast<float>() + bias;
    const uint8_t r = e->Update(t, m, w.cast<float>());
    e->CheckGyro(t, w.cast<float>());
    // Keeps the time of the first final estimate. The caller must start the variable at zero,
    // which cannot be a sample time here because samples begin at one second.
    if ((r & kGyroAidedFinal) && final_time != nullptr && *final_time == 0) *final_time = t;
    all |= r;
    // The rate is in the device frame, hence the multiplication on the right. It comes last so
    // that the field and rate of one step belong to the same attitude; a zero rate has no axis and
    // is skipped.
    if (w.norm() > 0) q = q * Eigen::Quaterniond(Eigen::AngleAxisd(w.norm() * dt, w.normalized()));
  }
  return all;
}

TEST(GyroAidedBiasEstimatorTest, RotatingDeviceReachesAFinalEstimate) {
  Presets p;
  GyroAidedBiasEstimator e;
  e.Initialize(p.estimator);
  const Eigen::Vector3f bias(20.f, -15.f, 30.f);
  int64_t final_time = 0;
  // The three rates vary with different periods, so the axis keeps changing direction. The z rate
  // stays between 1.0 and 2.0 rad/s, so the device never stops turning.
  const uint8_t all = RunRotation(&e, bias, 400.0, [](double t) {
    return Eigen::Vector3d(2.5 * std::sin(0.7 * t), 2.0 * std::cos(0.5 * t),
                           1.5 + 0.5 * std::sin(0.3 * t));
  }, &final_time);
  EXPECT_TRUE(all & kGyroAidedPreliminary);
  ASSERT_TRUE(all & kGyroAidedFinal);
  EXPECT_FALSE(all & kGyroAidedTimeout);
  EXPECT_LT((e.bias() - bias).norm(), 1.5f);
  std::printf("gyro-aided estimator: final after %.1f s, bias error %.3f uT\n",
              static_cast<double>(final_time - kSecond) * 1e-9, (e.bias() - bias).norm());
}

TEST(GyroAidedBiasEstimatorTest, NoRotationTimesOutAndOneAxisLeavesTheTotalsSingular) {
  Presets p;
  GyroAidedBiasEstimator e;
  e.Initialize(p.estimator);
  // Still: nothing can be estimated; the batch times out after 420 s.
  uint8_t all = RunRotation(&e, Eigen::Vector3f(5.f, 5.f, 5.f), 419.0,
                            [](double) { return Eigen::Vector3d::Zero(); });
  EXPECT_EQ(all, kGyroAidedNone);
  GyroAidedBiasEstimator e2;
  e2.Initialize(p.estimator);
  all = RunRotation(&e2, Eigen::Vector3f(5.f, 5.f, 5.f), 421.0,
                    [](double) { return Eigen::Vector3d::Zero(); });
  // Equality, not a bit test: the timeout must be the sole flag of the run. The 419 s and 421 s
  // runs sit on either side of the 420 s limit.
  EXPECT_EQ(all, kGyroAidedTimeout);
  EXPECT_EQ(e2.bias(), Eigen::Vector3f::Zero());

  // One axis only: the rotation axis's bias component is unobservable.
  GyroAidedBiasEstimator e3;
  e3.Initialize(p.estimator);
  all = RunRotation(&e3, Eigen::Vector3f(5.f, 5.f, 5.f), 100.0,
                    [](double) { return Eigen::Vector3d(0.0, 0.0, 2.0); });
  EXPECT_EQ(all, kGyroAidedNone);
  // The field seen by the device changes with the cross product of the rate and (m - bias). For a
  // rate of (0, 0, 2) the z part of the bias drops out of that product, leaving a matrix without
  // full rank.
  EXPECT_LE(std::fabs(e3.total_matrix().determinant()), 0.0001f);
}

TEST(GyroAidedBiasEstimatorTest, SecondFinalNeedsAFreshAccumulation) {
  Presets p;
  GyroAidedBiasEstimator e;
  e.Initialize(p.estimator);
  const Eigen::Vector3f bias(-10.f, 12.f, 3.f);
  std::vector<int64_t> finals;
  const Eigen::Vector3d field(0.0, 24.3, -37.9);
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
  // Repeats the motion loop by hand, for 20000 steps or 400 s, because the estimator's state has
  // to be inspected right after each final estimate.
  for (int k = 0; k < 50 * 400; ++k) {
    const double t = k * 0.02;
    const Eigen::Vector3d w(2.5 * std::sin(0.7 * t), 2.0 * std::cos(0.5 * t), 1.5);
    const int64_t ns = kSecond + static_cast<int64_t>(k) * 20000000;
    const uint8_t r = e.Update(ns, (q.conjugate() * field).cast<float>() + bias, w.cast<float>());
    if (r & kGyroAidedFinal) {
      finals.push_back(ns);
      // Right after a final estimate the totals start again from nothing.
      EXPECT_EQ(e.total_matrix(), Eigen::Matrix3f::Zero());
      EXPECT_EQ(e.variance_bounds(), Eigen::Vector3f::Constant(0.5f));
      EXPECT_FALSE(e.has_preliminary());
    }
    q = q * Eigen::Quaterniond(Eigen::AngleAxisd(w.norm() * 0.02, w.normalized()));
  }
  // Fatal, since the comparison below reads the second entry.
  ASSERT_GE(finals.size(), 2u);
  // The second needs as long as the first did, near enough.
  EXPECT_GT(finals[1] - finals[0], (finals[0] - kSecond) / 2);
}

TEST(GyroAidedBiasEstimatorTest, AngularAccelerationSpikeSpoilsTheBatch) {
  Presets p;
  GyroAidedBiasEstimator e;
  e.Initialize(p.estimator);
  const Eigen::Vector3f w(1.f, 1.f, 1.f);
  const Eigen::Vector3f m(30.f, 10.f, -20.f);
  e.Update(kSecond, m, w);
  // Gives the spike check an earlier rate to compare with; the next call is 10 ms later and jumps
  // by 39 rad/s on y.
  e.CheckGyro(kSecond, w);
  e.CheckGyro(kSecond + 10000000, Eigen::Vector3f(1.f, 40.f, 1.f));  // 3900 rad/s^2
  for (int k = 1; k < 100; ++k) e.Update(kSecond + k * 20000000LL, m, w);
  // The batch was dropped at its end rather than added to the totals.
  EXPECT_EQ(e.total_matrix(), Eigen::Matrix3f::Zero());
  // Non-finite pairs are ignored.
  EXPECT_EQ(e.Update(3 * kSecond, Eigen::Vector3f(NAN, 0.f, 0.f), w), kGyroAidedNone);
  EXPECT_TRUE(e.bias().allFinite());
}

TEST(GaussJordanInverseTest, MatchesTheReference) {
  Eigen::Matrix3f m;
  // The top left element is zero, so elimination without exchanging rows would divide by zero at
  // the first pivot.
  m << 0.f, 2.f, 1.f, 3.f, 1.f, 0.5f, 1.f, 0.f, 4.f;  // needs a row exchange
  EXPECT_LT((GaussJordanInverse3(m) * m - Eigen::Matrix3f::Identity()).norm(), 1e-5f);
}

// --- anomaly detector ----------------------------------------------------------

TEST(MagAnomalyDetectorTest, LastingAnomalyReportedOnceAndItsEndAfterTheHold) {
  Presets p;
  MagAnomalyDetector d(p.anomaly);
  // Relative to this bias the inside field is 40 uT long and the outside one 500 uT. The preset's
  // squared threshold of 160000, or 400 uT, lies between them.
  d.SetReferenceBias(Eigen::Vector3f(10.f, 0.f, 0.f));
  const Eigen::Vector3f inside(50.f, 0.f, 0.f), outside(510.f, 0.f, 0.f);
  std::vector<std::pair<int64_t, int>> reports;
  for (int64_t t = 0; t <= 30 * kSecond; t += 20000000) {
    // The disturbance lasts 11 s, just longer than the 10 s or so after which it counts as
    // lasting.
    const bool in_anomaly = t >= kSecond && t < 12 * kSecond;
    const int r = d.Check(t, in_anomaly ? outside : inside);
    if (r != MagAnomalyDetector::kNone) reports.emplace_back(t, r);
  }
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].second, MagAnomalyDetector::kLasting);
  EXPECT_GT(reports[0].first, 11 * kSecond - 100000000);
  EXPECT_EQ(reports[1].second, MagAnomalyDetector::kEnded);
  // The first undisturbed sample is at 12 s, and the end is reported once the field has stayed
  // normal for 5 s.
  EXPECT_EQ(reports[1].first, 17 * kSecond);
  // A short excursion (below 0.2 s) reports nothing.
  MagAnomalyDetector short_one(p.anomaly);
  int any = 0;
  for (int64_t t = 0; t <= 10 * kSecond; t += 20000000) {
    // Both comparisons are strict, so the samples from 1.02 s to 1.08 s are outside: four in a
    // row. ORing the results works because no report is zero.
    any |= short_one.Check(t, t > kSecond && t < kSecond + 100000000 ? outside : inside);
  }
  EXPECT_EQ(any, 0);
}

// --- the whole algorithm ---------------------------------------------------------

MagGyroDiverseCal MakeCal(bool always_run) {
  Presets p;
  MagGyroDiverseCal cal(p.estimator, p.sphere_fit, p.diversity, p.anomaly);
  cal.set_always_run(always_run);
  return cal;
}

TEST(MagGyroDiverseCalTest, PresetsBySelector) {
  GyroAidedBiasParameters e;
  SphereFitParameters s;
  DiversityParameters d;
  MagAnomalyParameters a;
  // One missing output is enough for a refusal, even with a valid selector.
  EXPECT_FALSE(GetMagGyroDiverseCalPreset(1, &e, &s, &d, nullptr));
  ASSERT_TRUE(GetMagGyroDiverseCalPreset(1, &e, &s, &d, &a));
  EXPECT_EQ(e.max_batch_ns, 420000000000);
  EXPECT_FLOAT_EQ(d.threshold_tuning, 0.45f);
  EXPECT_EQ(d.min_num_diverse_vectors, 13u);
  EXPECT_FLOAT_EQ(a.threshold_sq, 160000.f);
  // The structures are reused on purpose: preset 2 must overwrite what preset 1 left in them.
  ASSERT_TRUE(GetMagGyroDiverseCalPreset(2, &e, &s, &d, &a));
  EXPECT_FLOAT_EQ(d.threshold_tuning, 0.35f);
  EXPECT_EQ(d.min_num_diverse_vectors, 15u);
  EXPECT_EQ(s.min_batch_window_us, 3000000u);
}

TEST(MagGyroDiverseCalTest, TumblingDeviceIsCalibratedByBothPaths) {
  for (bool always_run : {false, true}) {
    SCOPED_TRACE(always_run);
    MagGyroDiverseCal cal = MakeCal(always_run);
    int results = 0;
    float worst = 0.f;
    bool preliminary = false;
    for (const SensorData& s : SimulatedSamples("still:1,tumble:90")) {
      if (cal.SetMeasurement(s) == NO_UPDATE) continue;
      const CalibrationDataThreeAxis& r = cal.GetSensorCalibration();
      EXPECT_EQ(r.sensor_type, 3);
      ASSERT_TRUE(r.quality_value == 5.f || r.quality_value == 10.f) << r.quality_value;
      // Quality value and level go together: 5 with level 4, and 10, which marks a preliminary
      // result, with level 2.
      EXPECT_EQ(r.quality_level, r.quality_value == 5.f ? 4 : 2);
      preliminary |= r.quality_value == 10.f;
      ++results;
      worst = std::max(worst, OffsetError(r));
      // Clears the update so that the next pass counts a new result, not this one again.
      cal.ResetNewCalibrationFlag();
    }
    EXPECT_GE(results, 5);
    EXPECT_LT(worst, 2.f);
    EXPECT_LT(OffsetError(cal.GetSensorCalibration()), 2.f);
    // The gyroscope-aided path runs only in always-run mode.
    EXPECT_EQ(cal.estimator().bias() != Eigen::Vector3f::Zero(), always_run);
    if (always_run) {
      EXPECT_TRUE(preliminary);
      EXPECT_LT((cal.estimator().bias() - keelmark_test::TrueMagOffset().cast<float>()).norm(), 1.5f);
      std::printf("gyro-aided path on the tumble: bias error %.3f uT\n",
                  (cal.estimator().bias() - keelmark_test::TrueMagOffset().cast<float>()).norm());
    }
  }
}

TEST(MagGyroDiverseCalTest, OneAxisTurnsPublishNothing) {
  MagGyroDiverseCal cal = MakeCal(true);
  int results = 0;
  for (const SensorData& s : SimulatedSamples("still:1,rotate-z:8,rotate-z:8,rotate-z:8,rotate-z:8")) {
    if (cal.SetMeasurement(s) != NO_UPDATE) ++results;
  }
  EXPECT_EQ(results, 0);
  // A quality value of -1 means that no calibration has been made.
  EXPECT_FLOAT_EQ(cal.GetSensorCalibration().quality_value, -1.f);
}

TEST(MagGyroDiverseCalTest, LastingDisturbanceDegradesACalibrationOnce) {
  MagGyroDiverseCal cal = MakeCal(true);
  CalibrationDataThreeAxis seed;
  seed.sensor_type = 3;
  seed.offset[0] = 10.f;
  ASSERT_TRUE(cal.SetInitialCalibration(seed));
  // A seed supplies the offset, also to the estimator, but does not count as a calibration.
  EXPECT_FLOAT_EQ(cal.GetSensorCalibration().quality_value, -1.f);
  EXPECT_EQ(cal.estimator().bias(), Eigen::Vector3f(10.f, 0.f, 0.f));
  int degrades = 0;
  for (int64_t t = kSecond; t < 40 * kSecond; t += 20000000) {
    // Less the seeded offset of 10, the field is 35 uT normally and 500 uT for these 11 s. The
    // loop goes on to 40 s, well past 18 s, where the 5 s hold after the disturbance runs out.
    const bool disturbed = t >= 2 * kSecond && t < 13 * kSecond;
    const CalibrationUpdateFlags f = cal.SetMeasurement(Sample(3, t, disturbed ? 510.f : 45.f));
    if (f == QUALITY) {
      ++degrades;
      EXPECT_FLOAT_EQ(cal.GetSensorCalibration().quality_value, 1000.f);
      EXPECT_EQ(cal.GetSensorCalibration().quality_level, 1);
      EXPECT_FLOAT_EQ(cal.GetSensorCalibration().offset[0], 10.f);  // the offset stays
      cal.ResetNewCalibrationFlag();
    }
  }
  // Reported 10 s into the disturbance; its end is not reported again while
  // the quality stays at 1000.
  EXPECT_EQ(degrades, 1);
  CalibrationDataThreeAxis other;
  other.sensor_type = 1;
  EXPECT_FALSE(cal.SetInitialCalibration(other));
}

}  // namespace
}  // namespace online_calibration
