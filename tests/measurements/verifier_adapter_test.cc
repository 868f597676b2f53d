// NIS model verifier, norm-based noise adapter and decaying peak tracer.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "motion/measurements/adapters/norm_based_noise_adapter.h"
#include "motion/measurements/verifiers/nis_model_verifier.h"

namespace motion {
namespace measurements {
namespace {

TEST(NisModelVerifierTest, HysteresisSequences) {
  struct Case {
    const char* label;
    std::vector<float> nis;
    std::vector<bool> valid_after;
  } cases[] = {
      {"trigger_hold_recover", {30.f, 10.f, 7.f}, {false, false, true}},
      {"exact_thresholds_keep_state", {25.90175f, 30.f, 7.8147278f, 7.8f}, {true, false, false, true}},
      {"between_thresholds_keeps_valid", {10.f, 20.f}, {true, true}},
  };
  for (const Case& c : cases) {
    NisModelVerifier verifier;
    for (size_t i = 0; i < c.nis.size(); ++i) {
      verifier.Update(c.nis[i], 1.f);
      EXPECT_EQ(verifier.IsValid(), c.valid_after[i]) << c.label << " step " << i;
      EXPECT_EQ(verifier.last_nis(), c.nis[i]);
    }
  }
}

TEST(NisModelVerifierTest, NormLimitsOverrideRecovery) {
  NisModelVerifier verifier;
  verifier.set_max_meas_norm(60.f);
  verifier.set_min_meas_norm(20.f);
  verifier.Update(0.f, 61.f);
  EXPECT_FALSE(verifier.IsValid());
  // A low NIS would recover, but the length is still out of range.
  verifier.Update(0.f, 19.f);
  EXPECT_FALSE(verifier.IsValid());
  // Back in range: the recovery goes through.
  verifier.Update(0.f, 40.f);
  EXPECT_TRUE(verifier.IsValid());
  // The limits themselves are acceptable lengths.
  verifier.Update(0.f, 60.f);
  verifier.Update(0.f, 20.f);
  EXPECT_TRUE(verifier.IsValid());
}

TEST(NisModelVerifierTest, ForceValidSurvivesReset) {
  NisModelVerifier verifier;
  verifier.Update(100.f, 1.f);
  verifier.set_force_valid(true);
  EXPECT_FALSE(verifier.valid());
  EXPECT_TRUE(verifier.IsValid());
  verifier.Reset();
  EXPECT_TRUE(verifier.valid());
  EXPECT_EQ(verifier.last_nis(), 0.f);
  EXPECT_TRUE(verifier.force_valid());
  verifier.set_force_valid(false);
  verifier.Update(100.f, 1.f);
  EXPECT_FALSE(verifier.IsValid());
}

TEST(DecayingPeakTracerTest, RelaxesTowardInputAndRestartsAtPeak) {
  DecayingPeakTracer tracer(0.1f);
  EXPECT_FLOAT_EQ(tracer.Update(5.f), 5.f);
  EXPECT_NEAR(tracer.Update(1.f), (0.1f * 1.f + 5.f) / 1.1f, 1e-5f);  // 4.636
  EXPECT_NEAR(tracer.peak(), 4.636f, 1e-3f);
  EXPECT_NEAR(tracer.weight(), 0.11f, 1e-7f);
  EXPECT_NEAR(tracer.Update(1.f), 4.447f, 1e-3f);
  EXPECT_EQ(tracer.samples_since_peak(), 2);

  // A value equal to the traced one restarts the tracer.
  const float peak = tracer.peak();
  EXPECT_EQ(tracer.Update(peak), peak);
  EXPECT_EQ(tracer.samples_since_peak(), 0);
  EXPECT_EQ(tracer.weight(), 0.1f);
}

TEST(DecayingPeakTracerTest, StaysFiniteOnceTheWeightSaturates) {
  // A slowly falling input never meets the traced value, so the weight of
  // new samples grows until it saturates at FLT_MAX.
  DecayingPeakTracer tracer(0.1f);
  tracer.Update(5.f);
  float traced = 0.f;
  float x = 3.f;
  for (int i = 0; i < 3000; ++i) {
    x -= 1e-4f;
    traced = tracer.Update(x);
  }
  EXPECT_EQ(tracer.samples_since_peak(), 3000);
  EXPECT_EQ(tracer.weight(), FLT_MAX);
  EXPECT_TRUE(std::isfinite(traced));
  EXPECT_NEAR(traced, x, 1e-5f);
  // A new, larger disturbance is still taken up as a peak.
  EXPECT_EQ(tracer.Update(4.f), 4.f);
}

TEST(DecayingPeakTracerTest, NegativeWeightIsRefused) {
  EXPECT_DEATH(DecayingPeakTracer(-0.5f), "Check failed: weight >= 0");
}

class RecordingLogger : public debug::DebugMatrixLoggerInterface {
 public:
  struct Entry {
    std::string name;
    int64_t timestamp_ns;
    std::vector<float> data;
    int rows, cols;
  };
  void LogFloatMatrix(const char* name, int64_t timestamp_ns, const float* data, int rows,
                      int cols, bool) override {
    entries.push_back({name, timestamp_ns, std::vector<float>(data, data + rows * cols), rows,
                       cols});
  }
  void LogDoubleMatrix(const char*, int64_t, const double*, int, int, bool) override {}
  void LogIntMatrix(const char*, int64_t, const int32_t*, int, int, bool) override {}
  std::vector<Entry> entries;
};

common::FilterMeasurement MeasurementOfLength(float length, int64_t t) {
  common::FilterMeasurement m;
  m.SetValue(Eigen::Vector3f(0.6f, 0.f, 0.8f) * length);
  m.covariance = Eigen::Matrix3f::Identity() * 2.f;
  m.nis_covariance = Eigen::Matrix3f::Identity() * 3.f;
  m.timestamp_ns = t;
  return m;
}

TEST(NormBasedNoiseAdapterTest, InflatesDiagonalByTracedNormError) {
  RecordingLogger logger;
  NormBasedNoiseAdapter adapter(9.81f, NormBasedNoiseAdapter::kDefaultNoiseScale,
                                NormBasedNoiseAdapter::kDefaultTracerWeight, &logger);

  common::FilterMeasurement at_gravity = MeasurementOfLength(9.81f, 1);
  adapter.Adapt(&at_gravity, "accel");
  EXPECT_TRUE(at_gravity.covariance.isApprox(Eigen::Matrix3f::Identity() * 2.f));
  EXPECT_NEAR(adapter.norm_error_ratio(), 0.f, 1e-6f);

  common::FilterMeasurement off = MeasurementOfLength(12.81f, 2);
  adapter.Adapt(&off, "accel");
  Eigen::Matrix3f expected = Eigen::Matrix3f::Identity() * 3.f;  // (3 / 3)^2 added
  EXPECT_TRUE(off.covariance.isApprox(expected, 1e-5f)) << off.covariance;
  EXPECT_EQ(off.nis_covariance, Eigen::Matrix3f::Identity() * 3.f);
  EXPECT_NEAR(adapter.norm_error_ratio(), 3.f / 9.81f, 1e-5f);
  // The ratio stays that of the last sample against the norm it met.
  adapter.SetExpectedNorm(20.f);
  EXPECT_NEAR(adapter.norm_error_ratio(), 3.f / 9.81f, 1e-5f);
  adapter.SetExpectedNorm(9.81f);

  // Back at gravity the traced error decays instead of dropping to 0.
  common::FilterMeasurement after = MeasurementOfLength(9.81f, 3);
  adapter.Adapt(&after, "accel");
  const float traced = 0.1f * 0.f / 1.1f + 3.f / 1.1f;
  EXPECT_NEAR(after.covariance(0, 0), 2.f + traced * traced / 9.f, 1e-4f);

  ASSERT_EQ(logger.entries.size(), 3u);
  EXPECT_EQ(logger.entries[1].name, "accel_filtered_norm");
  EXPECT_EQ(logger.entries[1].timestamp_ns, 2);
  EXPECT_EQ(logger.entries[1].rows * logger.entries[1].cols, 1);
  EXPECT_NEAR(logger.entries[1].data[0], 3.f, 1e-5f);
  EXPECT_NEAR(logger.entries[2].data[0], traced, 1e-4f);
}

TEST(NormBasedNoiseAdapterTest, WithoutTracerUsesRawErrorAndLogsNothing) {
  RecordingLogger logger;
  NormBasedNoiseAdapter adapter(46.483f, NormBasedNoiseAdapter::kDefaultNoiseScale, -1.f,
                                &logger);
  EXPECT_EQ(adapter.peak_tracer(), nullptr);
  adapter.SetExpectedNorm(50.f);
  common::FilterMeasurement first = MeasurementOfLength(56.f, 1);
  adapter.Adapt(&first, "mag");
  EXPECT_NEAR(first.covariance(2, 2), 2.f + 4.f, 1e-4f);
  common::FilterMeasurement second = MeasurementOfLength(50.f, 2);
  adapter.Adapt(&second, "mag");
  EXPECT_NEAR(second.covariance(2, 2), 2.f, 1e-4f);
  EXPECT_TRUE(logger.entries.empty());
}

TEST(NormBasedNoiseAdapterTest, NonPositiveExpectedNormIsRefused) {
  EXPECT_DEATH(NormBasedNoiseAdapter(0.f, 1.f / 3.f, 0.1f, nullptr),
               "Check failed: expected_norm > 0.0");
  NormBasedNoiseAdapter adapter(9.81f, 1.f / 3.f, 0.1f, nullptr);
  EXPECT_DEATH(adapter.SetExpectedNorm(-1.f), "Check failed: norm > 0.0");
}

}  // namespace
}  // namespace measurements
}  // namespace motion
