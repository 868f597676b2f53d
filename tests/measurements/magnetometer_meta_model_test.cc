// Magnetometer meta model: variants from the configuration, measurements,
// reference-field updates and switching.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <iterator>
#include <limits>

#include "motion/estimator/default_configuration.h"
#include "motion/measurements/magnetometer_meta_model.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace measurements {
namespace {

// Exercises the meta model that builds the magnetometer variants from a configuration and turns
// samples into pending updates. The fixture keeps editable copies of the default parameters and
// flags; a test changes them first and then constructs a meta model, since the variants are set up
// in the constructor. Samples then go through CreateMeasurement, which yields the measurement with
// its model and optional companions, or through TrackSample, which only advances the noise
// adapter. The remaining tests cover switching between the nominal and low-quality variants and
// replacing the reference field for both at once.
class MetaModelTest : public ::testing::Test {
 protected:
  MetaModelTest()
      : config_(estimator::DefaultFilterConfiguration()),
        parameters_(config_.filter_parameters),
        flags_(config_.filter_flags) {}

  // Adds a low-quality variant with every companion object.
  void AddLowQuality(uint32_t model_type) {
    // The default configuration has no low-quality variant; this flag is what makes the
    // constructor create one. Call this helper before building the meta model.
    flags_.has_low_quality_magnetometer_flags = true;
    proto::MagnetometerModelFlags& lq = flags_.low_quality_magnetometer_flags;
    lq.use_gain_modifier = true;
    // A value of 1 selects the heading-only model, as the companion-object test checks by name.
    lq.model_type = model_type;
    lq.normalize_measurement = false;
    lq.use_nis_verifier = true;
    lq.use_noise_adapter = true;
    // A positive value, so the variant takes it as it is; zero or a negative one would be replaced
    // by the default of 60 with a log line.
    parameters_.measurement_noise_parameters.low_quality_mag_stddev = 20.f;
  }

  static common::Sensor3Axis Sample(const Eigen::Vector3f& data, int64_t t) {
    common::Sensor3Axis s;
    s.sensor_type = common::kSensorTypeMagnetometer;
    s.data = data;
    s.timestamp_ns = t;
    return s;
  }

  // Must stay declared before the two members below: members are initialised in declaration order,
  // and both are copied from it.
  proto::InertialNavigationFilterConfiguration config_;
  proto::FilterParameters parameters_;
  proto::FilterFlags flags_;
};

TEST_F(MetaModelTest, DefaultConfigurationGivesNormalisedFullModel) {
  // Created before the meta model so that it also catches what the constructor logs. No lines
  // means that no noise value fell back to a default.
  keelmark_test::LogCapture capture;
  MagnetometerMetaModel meta(parameters_, flags_, nullptr);
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_EQ(meta.low_quality_model(), nullptr);
  EXPECT_FALSE(meta.low_quality_model_active());
  const MagnetometerModelInterface& model = meta.active_model();
  EXPECT_STREQ(model.GetName(), "mag_model");
  const MagnetometerModelObjects& objects = model.GetObjects();
  EXPECT_FLOAT_EQ(objects.measurement_stddev_ut, 9.f);
  EXPECT_FLOAT_EQ(objects.nis_stddev_ut, 9.f);
  EXPECT_FLOAT_EQ(objects.inclination_process_noise, 0.0001745329f);
  EXPECT_FLOAT_EQ(objects.inclination_initial_stddev, 0.08726646f);
  EXPECT_TRUE(objects.normalize_measurement);
  // ASSERT rather than EXPECT, so that a null adapter ends the test instead of being dereferenced
  // on the next line.
  ASSERT_NE(objects.noise_adapter, nullptr);
  EXPECT_FLOAT_EQ(objects.noise_adapter->expected_norm(), 46.483f);
  EXPECT_EQ(objects.verifier, nullptr);
  EXPECT_EQ(objects.gain_modifier, nullptr);
}

TEST_F(MetaModelTest, NormalisedMeasurementScalesCovariancesAndKeepsRawNorm) {
  MagnetometerMetaModel meta(parameters_, flags_, nullptr);
  // Length 50: 3.517 uT away from the expected 46.483 (a first peak).
  const Eigen::Vector3f data(0.f, 30.f, -40.f);
  const PendingMeasurementUpdate update = meta.CreateMeasurement(Sample(data, 42));
  const common::FilterMeasurement& m = update.measurement;
  // The length is sqrt(30² + 40²) = 50, so the value becomes (0, 0.6, -0.8), while norm keeps the
  // raw 50.
  EXPECT_TRUE(m.value.isApprox(data / 50.f));
  EXPECT_FLOAT_EQ(m.norm, 50.f);
  EXPECT_EQ(m.timestamp_ns, 42);
  EXPECT_TRUE(m.use_nis_covariance);
  // The adapter's share is 3.517 / 3 = 1.172, which squared adds 1.374 to 9² = 81. Dividing the
  // value by 50 divides its variance by 50² = 2500, giving about 0.03295. The NIS variance leaves
  // the adapter's share out: 81 / 2500 = 0.0324.
  const float extra = (50.f - 46.483f) / 3.f;
  const float variance = (81.f + extra * extra) / 2500.f;
  EXPECT_TRUE(m.covariance.isApprox(Eigen::Matrix3f::Identity() * variance));
  EXPECT_TRUE(m.nis_covariance.isApprox(Eigen::Matrix3f::Identity() * (81.f / 2500.f)));
  EXPECT_EQ(update.model, &meta.active_model());
  EXPECT_EQ(update.verifier, nullptr);
  EXPECT_EQ(update.gain_modifier, nullptr);

  // Added noise joins the update's variance before normalisation, not the
  // NIS variance.
  const PendingMeasurementUpdate noisier = meta.CreateMeasurement(Sample(data, 44), 4.f);
  EXPECT_TRUE(noisier.measurement.covariance.isApprox(
      Eigen::Matrix3f::Identity() * (variance + 16.f / 2500.f)));
  EXPECT_TRUE(noisier.measurement.nis_covariance.isApprox(m.nis_covariance));

  // A zero sample cannot be normalised and stays zero rather than NaN.
  const PendingMeasurementUpdate zero = meta.CreateMeasurement(Sample(Eigen::Vector3f::Zero(), 43));
  EXPECT_EQ(zero.measurement.value, Eigen::Vector3f::Zero());
  EXPECT_TRUE(zero.measurement.covariance.allFinite());
}

// A sample only tracked (no update built) must leave the noise adapter as
// building its measurement would: the next built update is the same, bit
// for bit, and so is the traced peak.
TEST_F(MetaModelTest, TrackedSamplesTeachTheNoiseAdapterAsBuiltOnes) {
  // Both start from the same configuration. This one builds an update for each sample and serves
  // as the reference for the other.
  MagnetometerMetaModel built(parameters_, flags_, nullptr);
  MagnetometerMetaModel tracked(parameters_, flags_, nullptr);
  // A peak, its decay, a new peak and a sample at the expected length.
  const float lengths[] = {50.f, 47.f, 46.f, 45.5f, 58.f, 52.f, 46.483f, 49.f, 44.f};
  // As the pacer does, `tracked` builds only every third update.
  for (int i = 0; i < static_cast<int>(std::size(lengths)); ++i) {
    // The direction has length 1, so the sample's length is the listed one. The distances from
    // 46.483 run 3.517, 0.517, 0.483, 0.983, 11.517, and so on, with the largest at 58.
    const common::Sensor3Axis s = Sample(Eigen::Vector3f(0.f, 0.6f, -0.8f) * lengths[i], i);
    const PendingMeasurementUpdate expected = built.CreateMeasurement(s, 2.f);
    // Samples 2, 5 and 8 are built and the other six only tracked. Each built one therefore
    // depends on adapter state left by two tracked samples.
    if (i % 3 != 2) {
      tracked.TrackSample(s, s.data.norm());
      continue;
    }
    const PendingMeasurementUpdate u = tracked.CreateMeasurement(s, 2.f);
    EXPECT_EQ(u.measurement.covariance, expected.measurement.covariance) << i;
    EXPECT_EQ(u.measurement.value, expected.measurement.value) << i;
  }
  // The final states are compared as well, because a difference in the tracer might not yet have
  // reached a covariance.
  const NormBasedNoiseAdapter& a = *tracked.active_model().GetObjects().noise_adapter;
  const NormBasedNoiseAdapter& b = *built.active_model().GetObjects().noise_adapter;
  EXPECT_EQ(a.peak_tracer()->peak(), b.peak_tracer()->peak());
  EXPECT_EQ(a.peak_tracer()->weight(), b.peak_tracer()->weight());
  EXPECT_EQ(a.peak_tracer()->samples_since_peak(), b.peak_tracer()->samples_since_peak());
  EXPECT_EQ(a.norm_error_ratio(), b.norm_error_ratio());
}

TEST_F(MetaModelTest, NoiseFallbacksAndOverrides) {
  parameters_.measurement_noise_parameters.mag_stddev = 0.f;
  parameters_.nis_noise_parameters.mag_stddev = 5.f;
  AddLowQuality(0);
  // Has to come after AddLowQuality, which sets this field to 20.
  parameters_.measurement_noise_parameters.low_quality_mag_stddev = -1.f;
  keelmark_test::LogCapture capture;
  MagnetometerMetaModel meta(parameters_, flags_, nullptr);
  const auto lines = capture.Lines();
  // Stops the test before the indexing below if a line is missing. The nominal variant reports
  // first, as an error, and the low-quality one second, as a warning.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, 'E');
  EXPECT_EQ(lines[0].message,
            "Magnetometer model noise was not set to a valid value! Using default value: 60");
  EXPECT_EQ(lines[1].priority, 'W');
  EXPECT_EQ(lines[1].message,
            "low-quality magnetometer measurement model noise not set to a valid value.  Using "
            "default: 60");
  EXPECT_FLOAT_EQ(meta.nominal_model().GetObjects().measurement_stddev_ut, 60.f);
  // A NIS deviation that is given is kept even when the measurement noise was replaced. The
  // low-quality variant is given none here and ends up with the same 60 as its measurement noise.
  EXPECT_FLOAT_EQ(meta.nominal_model().GetObjects().nis_stddev_ut, 5.f);
  ASSERT_NE(meta.low_quality_model(), nullptr);
  EXPECT_FLOAT_EQ(meta.low_quality_model()->GetObjects().measurement_stddev_ut, 60.f);
  EXPECT_FLOAT_EQ(meta.low_quality_model()->GetObjects().nis_stddev_ut, 60.f);
}

TEST_F(MetaModelTest, LowQualityVariantWithCompanionObjects) {
  AddLowQuality(1);
  parameters_.has_model_verifier = true;
  parameters_.model_verifier.max_mag_norm = 70.f;
  parameters_.model_verifier.min_mag_norm = 20.f;
  parameters_.nis_noise_parameters.low_quality_mag_stddev = 30.f;
  MagnetometerMetaModel meta(parameters_, flags_, nullptr);
  // When a low-quality variant exists, it is the active one from construction on.
  ASSERT_TRUE(meta.low_quality_model_active());
  const MagnetometerModelInterface& model = meta.active_model();
  EXPECT_STREQ(model.GetName(), "mag_heading_model");
  const MagnetometerModelObjects& objects = model.GetObjects();
  EXPECT_FLOAT_EQ(objects.measurement_stddev_ut, 20.f);
  EXPECT_FLOAT_EQ(objects.nis_stddev_ut, 30.f);
  // The heading-only Jacobian has a zero inclination column, so this model's measurements do not
  // inform that state directly. Zero process noise and a tiny initial deviation keep its
  // uncertainty from growing.
  EXPECT_EQ(objects.inclination_process_noise, 0.f);
  EXPECT_EQ(objects.inclination_initial_stddev, 1e-5f);
  ASSERT_NE(objects.verifier, nullptr);
  EXPECT_EQ(objects.verifier->max_meas_norm(), 70.f);
  EXPECT_EQ(objects.verifier->min_meas_norm(), 20.f);

  const PendingMeasurementUpdate update =
      meta.CreateMeasurement(Sample(Eigen::Vector3f(0.f, 30.f, -40.f), 7));
  EXPECT_EQ(update.model, &model);
  // The update carries plain pointers to objects that the variant owns, so it must not be used
  // after the meta model is gone.
  EXPECT_EQ(update.verifier, objects.verifier.get());
  EXPECT_EQ(update.gain_modifier, objects.gain_modifier.get());
  // Needed because the equality above would also hold for two null pointers.
  EXPECT_NE(update.gain_modifier, nullptr);
  // Not normalised: the value is the sample.
  EXPECT_EQ(update.measurement.value, Eigen::Vector3f(0.f, 30.f, -40.f));
  // The deviation of 30 gives 30² = 900, with no division by the squared length because this
  // variant does not normalise.
  EXPECT_FLOAT_EQ(update.measurement.nis_covariance(1, 1), 900.f);

  // Without a positive maximum the verifier accepts any length.
  parameters_.model_verifier.max_mag_norm = 0.f;
  // A second meta model is built so that the changed limit is read by a constructor.
  MagnetometerMetaModel unlimited(parameters_, flags_, nullptr);
  EXPECT_EQ(unlimited.active_model().GetObjects().verifier->max_meas_norm(), FLT_MAX);
}

TEST_F(MetaModelTest, SwitchingResetsTheNewlyActiveVariant) {
  AddLowQuality(0);
  MagnetometerMetaModel meta(parameters_, flags_, nullptr);
  // The result tells whether the active variant changed, so asking for the one already in use
  // returns false.
  EXPECT_FALSE(meta.SwitchToLowQualityModel());  // already active
  ASSERT_TRUE(meta.SwitchToNominalModel());
  EXPECT_FALSE(meta.low_quality_model_active());
  EXPECT_FALSE(meta.SwitchToNominalModel());

  // Leave the low-quality variant with an invalid verifier and a traced peak.
  MagnetometerModelObjects* objects = meta.mutable_low_quality_model()->GetMutableObjects();
  objects->verifier->Update(100.f, 50.f);
  ASSERT_FALSE(objects->verifier->IsValid());
  common::FilterMeasurement m;
  // Relative to the expected 46.483, a length of 60 is 13.517 away and sets the peak. The
  // following 50 is only 3.517 away, so it counts as one sample since the peak.
  m.SetValue(Eigen::Vector3f(0.f, 0.f, 60.f));
  objects->noise_adapter->Adapt(&m, "mag");
  m.SetValue(Eigen::Vector3f(0.f, 0.f, 50.f));
  objects->noise_adapter->Adapt(&m, "mag");
  // Remembered because the switch clears the peak and the sample count but must leave the weight
  // as it was.
  const float weight = objects->noise_adapter->peak_tracer()->weight();
  ASSERT_EQ(objects->noise_adapter->peak_tracer()->samples_since_peak(), 1);

  ASSERT_TRUE(meta.SwitchToLowQualityModel());
  EXPECT_TRUE(meta.low_quality_model_active());
  EXPECT_TRUE(objects->verifier->IsValid());
  EXPECT_EQ(objects->verifier->last_nis(), 0.f);
  // With the peak at the lowest float, the next ordinary sample starts a new one.
  EXPECT_EQ(objects->noise_adapter->peak_tracer()->peak(), -FLT_MAX);
  EXPECT_EQ(objects->noise_adapter->peak_tracer()->samples_since_peak(), 0);
  EXPECT_EQ(objects->noise_adapter->peak_tracer()->weight(), weight);
}

TEST_F(MetaModelTest, NoLowQualityVariantToSwitchTo) {
  MagnetometerMetaModel meta(parameters_, flags_, nullptr);
  EXPECT_FALSE(meta.SwitchToLowQualityModel());
  EXPECT_FALSE(meta.SwitchToNominalModel());
}

TEST_F(MetaModelTest, SetMagneticFieldAppliesAllOrNothing) {
  AddLowQuality(0);
  // NaN compares false with everything, so a check that only rejects values below the minimum or
  // above the maximum would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    double norm, inclination, declination;
    bool accepted;
  } cases[] = {
      {"valid", 50.0, 1.1, -0.2, true},
      {"inclination_too_large", 50.0, 1.6, -0.2, false},
      {"norm_too_small", 9.9, 1.1, -0.2, false},
      {"norm_zero", 0.0, 1.1, -0.2, false},
      {"norm_negative", -50.0, 1.1, -0.2, false},
      {"norm_nan", nan, 1.1, -0.2, false},
      {"declination_nan", 50.0, 1.1, nan, false},
  };
  for (const Case& c : cases) {
    // A new meta model per case, so an accepted field cannot carry over into the next case.
    MagnetometerMetaModel meta(parameters_, flags_, nullptr);
    // A copy, not a reference, so it still holds the old vector after the call below.
    const Eigen::Vector3d before = meta.reference_field().field_world();
    keelmark_test::LogCapture capture;
    EXPECT_EQ(meta.SetMagneticField(c.norm, c.inclination, c.declination), c.accepted) << c.label;
    const MagnetometerMeasurementModel& field = meta.reference_field();
    const float nominal_expected = meta.nominal_model().GetObjects().noise_adapter->expected_norm();
    const float low_expected =
        meta.low_quality_model()->GetObjects().noise_adapter->expected_norm();
    if (c.accepted) {
      EXPECT_TRUE(capture.Lines().empty()) << c.label;
      EXPECT_EQ(field.field_norm_ut(), c.norm);
      EXPECT_EQ(field.inclination_rad(), c.inclination);
      EXPECT_EQ(field.declination_rad(), c.declination);
      // Mind the argument order: ComputeFieldVector takes the declination before the inclination,
      // SetMagneticField the other way round.
      EXPECT_TRUE(field.field_world().isApprox(
          field.ComputeFieldVector(c.norm, c.declination, c.inclination)));
      EXPECT_FLOAT_EQ(nominal_expected, 50.f);
      EXPECT_FLOAT_EQ(low_expected, 50.f);
    } else {
      ASSERT_EQ(capture.Lines().size(), 1u) << c.label;
      EXPECT_EQ(capture.Lines()[0].priority, 'E');
      // Most refused cases pair one bad value with two good ones, so storing the good ones before
      // checking the rest would show here. Both variants' adapters must keep their expected length
      // too.
      EXPECT_EQ(field.field_world(), before) << c.label;
      EXPECT_EQ(field.declination_rad(), MagnetometerMeasurementModel::kDefaultDeclinationRad);
      EXPECT_FLOAT_EQ(nominal_expected, 46.483f) << c.label;
      EXPECT_FLOAT_EQ(low_expected, 46.483f) << c.label;
    }
  }
}

}  // namespace
}  // namespace measurements
}  // namespace motion
