/*
 * Checks ApplyMeasurementUpdate, which folds one three-axis measurement into a pose, against a
 * Kalman update worked out in double precision. The fixture draws a covariance, stores it in the
 * pose and as the plain matrix P_, and derives the expected gain, covariance, innovation and NIS
 * from its own members. A small linear model supplies prediction and Jacobian, while a recording
 * logger and a recording gain modifier keep what they are called with. The update changes the pose
 * in place, so references and "before" copies have to be taken ahead of the call.
 */
#include "motion/estimator/error_state_kalman_filter.h"

#include <gtest/gtest.h>

#include <Eigen/LU>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "motion/common/sqrt_extended_kalman_filter.h"
#include "tests/support/numerics_test_util.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace estimator {
namespace {

using common::PoseState;
using keelmark_test::Matrix16d;
using keelmark_test::RelativeError;
using measurements::MeasurementGain;
using measurements::MeasurementJacobian;

// A linear model that reads position plus accelerometer bias: h(x) = C x.
class LinearTestModel : public measurements::ThreeAxisSensorPoseMeasurementModelInterface {
 public:
  // Measured axis i has a 1 in position column i and 0.5 in bias column i, so the update has to
  // split each innovation between two states.
  LinearTestModel() {
    H_.setZero();
    H_.block<3, 3>(0, common::error_index::kPosition) = Eigen::Matrix3f::Identity();
    H_.block<3, 3>(0, common::error_index::kAccelBias) = 0.5f * Eigen::Matrix3f::Identity();
  }
  // Reads the accelerometer bias only: h(x) = 0.5 b_a.
  void ReadBiasOnly() {
    // The Jacobian block and the flag must change together: H_ drives the gain, the flag drives
    // the prediction. The reference uses both as well, so a mismatch could go unnoticed.
    H_.block<3, 3>(0, common::error_index::kPosition).setZero();
    reads_position_ = false;
  }
  // With the pose from SetUp, position (1, -2, 0.5) plus half the bias (0.2, 0, -0.4) gives (1.1,
  // -2, 0.3). The measurement (1.5, -1.5, 0.2) then leaves an innovation of (0.4, 0.5, -0.1).
  void PredictMeasurement(const PoseState& pose, Eigen::Vector3f* predicted) const override {
    *predicted = (0.5 * pose.state.segment<3>(common::state_index::kAccelBias)).cast<float>();
    if (reads_position_) {
      *predicted += pose.state.segment<3>(common::state_index::kPosition).cast<float>();
    }
  }
  void ComputeJacobian(const PoseState&, MeasurementJacobian* H) const override { *H = H_; }
  void ComputeInnovation(const PoseState& pose, const common::FilterMeasurement& measurement,
                         Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
                         Eigen::Vector3f* true_measurement) const override {
    PredictMeasurement(pose, predicted);
    *true_measurement = measurement.value;
    *innovation = *true_measurement - *predicted;
  }
  // With an upper factor U of the innovation covariance Z = U^T U, solving U^T y = innovation
  // makes y^T y equal to innovation^T Z^-1 innovation, without forming an inverse.
  void ComputeNis(const PoseState&, const Eigen::Vector3f& innovation,
                  const measurements::NisFactor& factor, double* nis) const override {
    // The solve below reads only the lower triangle of the transpose. Given a lower factor it
    // would see just the diagonal and return a wrong NIS without any error.
    EXPECT_TRUE(factor.is_upper_factor);
    const Eigen::Vector3f y = factor.matrix.transpose().triangularView<Eigen::Lower>().solve(innovation);
    *nis = y.squaredNorm();
  }
  const char* GetName() const override { return "test_model"; }
  common::SensorType GetSensorType() const override { return common::kSensorTypeAccelerometer; }

  const MeasurementJacobian& H() const { return H_; }

 private:
  MeasurementJacobian H_;
  bool reads_position_ = true;
};

struct LoggedEntry {
  std::string type;
  int64_t timestamp_ns;
  int rows, cols;
  bool column_major;
  std::vector<double> values;
};

// The names keep the order of the calls, repeats included, while the map keeps the last matrix
// logged under a name.
class RecordingLogger : public debug::DebugMatrixLoggerInterface {
 public:
  void LogFloatMatrix(const char* name, int64_t t, const float* data, int rows, int cols,
                      bool column_major) override {
    Record("float", name, t, data, rows, cols, column_major);
  }
  void LogDoubleMatrix(const char* name, int64_t t, const double* data, int rows, int cols,
                       bool column_major) override {
    Record("double", name, t, data, rows, cols, column_major);
  }
  void LogIntMatrix(const char* name, int64_t t, const int32_t* data, int rows, int cols,
                    bool column_major) override {
    Record("int", name, t, data, rows, cols, column_major);
  }
  std::vector<std::string> names;
  std::map<std::string, LoggedEntry> entries;

 private:
  // Copies the elements in the order they lie in memory, so an entry outlives the caller's buffer.
  // Float and int32 values widen to double exactly, which lets the tests compare entries with
  // EXPECT_EQ.
  template <typename T>
  void Record(const char* type, const char* name, int64_t t, const T* data, int rows, int cols,
              bool column_major) {
    names.push_back(name);
    entries[name] = {type, t, rows, cols, column_major, std::vector<double>(data, data + rows * cols)};
  }
};

// Records the calls and removes the gain's velocity rows.
class RecordingGainModifier : public measurements::gain_modifiers::GainModifier {
 public:
  // Bit i stands for gain row i, and a set bit keeps the row. 7 is binary 111, so the shifted and
  // inverted mask clears three rows from kVelocity on. The mask ignores the verdict, so a refused
  // measurement keeps its other rows too.
  uint32_t KeptRows(bool valid) const override {
    calls.push_back(valid);
    return ~(uint32_t{7} << common::error_index::kVelocity);
  }
  // Mutable because KeptRows is const but has to record the verdicts.
  mutable std::vector<bool> calls;
};

class MeasurementUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(21);
    P_ = keelmark_test::RandomCovariance(&rng);
    pose_.state.segment<3>(common::state_index::kPosition) << 1, -2, 0.5;
    pose_.state.segment<3>(common::state_index::kAccelBias) << 0.2, 0.0, -0.4;
    // The pose holds a float square-root factor and P_ stays in double as input to the reference;
    // both must describe the same covariance, or every comparison below loses its meaning.
    ASSERT_TRUE(common::SetCovariance(&pose_, P_));
    measurement_.SetValue(Eigen::Vector3f(1.5f, -1.5f, 0.2f));
    measurement_.covariance = Eigen::Vector3f(0.3f, 0.5f, 0.4f).asDiagonal();
    measurement_.timestamp_ns = 123456789;
  }

  // Reference update of the pose as set up (double precision): gain,
  // Joseph-form covariance, followed by the reset of the attitude error.
  struct Reference {
    Eigen::Matrix<double, 16, 3> K;
    Matrix16d P;
    Eigen::Vector3d innovation;
    double nis;
  };
  // Reads P_ for the covariance and pose_ for the prediction, so the two must belong together and
  // pose_ must not have been updated yet.
  Reference Expected(bool zero_velocity_rows) const {
    const Eigen::Matrix<double, 3, 16> H = model_.H().cast<double>();
    const Eigen::Matrix3d R = measurement_.covariance.cast<double>().diagonal().asDiagonal();
    const Eigen::Matrix3d Z = H * P_ * H.transpose() + R;
    Reference ref;
    ref.K = P_ * H.transpose() * Z.inverse();
    // The rows are cleared before T is formed, so the covariance belongs to the gain that is
    // really applied. The Joseph form holds for any gain, whereas (I - K H) P holds only for the
    // optimal one.
    if (zero_velocity_rows) ref.K.middleRows<3>(common::error_index::kVelocity).setZero();
    const Matrix16d T = Matrix16d::Identity() - ref.K * H;
    Eigen::Vector3f predicted;
    model_.PredictMeasurement(pose_, &predicted);
    ref.innovation = (measurement_.value - predicted).cast<double>();
    // Depends on Z and not on the gain, so clearing velocity rows leaves the NIS unchanged.
    ref.nis = ref.innovation.dot(Z.inverse() * ref.innovation);
    // Half the attitude correction, for the reset G = I - skew(h). A correction of 0.02 rad about
    // z gives h.z = 0.01, which puts +0.01 at row 0, column 1 of the attitude block and -0.01 at
    // row 1, column 0.
    const Eigen::Vector3d h = 0.5 * (ref.K * ref.innovation).segment<3>(common::error_index::kAttitude);
    Eigen::Matrix3d skew;
    skew << 0, -h.z(), h.y(), h.z(), 0, -h.x(), -h.y(), h.x(), 0;
    Matrix16d G = Matrix16d::Identity();
    G.block<3, 3>(common::error_index::kAttitude, common::error_index::kAttitude) -= skew;
    ref.P = G * (T * P_ * T.transpose() + ref.K * R * ref.K.transpose()) * G.transpose();
    return ref;
  }

  Matrix16d P_;
  PoseState pose_;
  common::FilterMeasurement measurement_;
  LinearTestModel model_;
  RecordingLogger logger_;
};

TEST_F(MeasurementUpdateTest, ValidUpdateCorrectsStateAndLogsEveryEntry) {
  measurements::NisModelVerifier verifier;
  const PoseState before = pose_;
  const Reference ref = Expected(false);
  ASSERT_TRUE(ApplyMeasurementUpdate(measurement_, model_, nullptr, &verifier, &pose_, &logger_));

  const Eigen::Matrix<double, 16, 1> dx = ref.K * ref.innovation;
  // The first six and last three elements are plain sums of state and correction. The elements
  // between them, which include the attitude, are not compared with dx here.
  EXPECT_TRUE(pose_.state.head<6>().isApprox(before.state.head<6>() + dx.head<6>(), 1e-5));
  EXPECT_TRUE(pose_.state.tail<3>().isApprox(before.state.tail<3>() + dx.tail<3>(), 1e-5));
  // A precision of 0 asks for exact zeros: once the correction is in the state, none of it may
  // remain in the error state, or it would count twice.
  EXPECT_TRUE(pose_.error_state.isZero(0));
  EXPECT_LT(RelativeError(common::GetCovariance(pose_), ref.P), 2e-5);
  EXPECT_NEAR(verifier.last_nis(), ref.nis, 1e-4 * ref.nis);

  const std::vector<std::string> expected_names = {
      "test_model_nis",  "test_model_orig_meas", "test_model_true_meas", "test_model_pred_meas",
      "test_model_innov", "test_model_meas_cov", "test_model_dx",        "test_model_valid"};
  // Comparing the whole list checks the order, and also that nothing is logged twice or in
  // addition.
  EXPECT_EQ(logger_.names, expected_names);
  struct Shape {
    const char* name;
    const char* type;
    int rows, cols;
    bool column_major;
  };
  const Shape shapes[] = {
      {"test_model_nis", "double", 1, 1, false},     {"test_model_orig_meas", "float", 3, 1, true},
      {"test_model_true_meas", "float", 3, 1, true}, {"test_model_pred_meas", "float", 3, 1, true},
      {"test_model_innov", "float", 3, 1, true},     {"test_model_meas_cov", "float", 3, 3, true},
      {"test_model_dx", "double", 16, 1, true},      {"test_model_valid", "int", 1, 1, false}};
  for (const Shape& s : shapes) {
    // For a name that was never logged, operator[] creates an empty entry, which then fails the
    // type check.
    const LoggedEntry& e = logger_.entries[s.name];
    EXPECT_EQ(e.type, s.type) << s.name;
    EXPECT_EQ(e.rows, s.rows) << s.name;
    EXPECT_EQ(e.cols, s.cols) << s.name;
    EXPECT_EQ(e.column_major, s.column_major) << s.name;
    EXPECT_EQ(e.timestamp_ns, 123456789) << s.name;
  }
  EXPECT_NEAR(logger_.entries["test_model_nis"].values[0], ref.nis, 1e-4 * ref.nis);
  EXPECT_EQ(logger_.entries["test_model_valid"].values[0], 1);
  // The literals must be floats: the logged values are widened floats, and 0.2f widened to double
  // is not equal to 0.2.
  EXPECT_EQ(logger_.entries["test_model_orig_meas"].values,
            std::vector<double>({1.5f, -1.5f, 0.2f}));
  EXPECT_EQ(logger_.entries["test_model_meas_cov"].values,
            std::vector<double>({0.3f, 0, 0, 0, 0.5f, 0, 0, 0, 0.4f}));
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(logger_.entries["test_model_innov"].values[i], ref.innovation[i], 1e-6);
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(logger_.entries["test_model_dx"].values[i], dx[i], 1e-5) << i;
}

// With the active states of the attitude-only dynamics the update works on
// their block when the factor keeps position and velocity apart and the
// model reads neither, and on the whole state otherwise: every case matches
// the reference and the update over the whole state.
TEST_F(MeasurementUpdateTest, ActiveStatesUpdateMatchesTheWholeStateUpdate) {
  const common::ErrorStateRange active{common::error_index::kAttitude,
                                       16 - common::error_index::kAttitude};
  std::mt19937 rng(37);
  // Keeps the mean from SetUp, because each round overwrites pose_ with its updated version.
  const PoseState start = pose_;
  for (bool split : {true, false}) {
    for (bool reads_position : {false, true}) {
      P_ = split ? keelmark_test::RandomSplitCovariance(&rng, active.offset)
                 : keelmark_test::RandomCovariance(&rng);
      pose_ = start;
      ASSERT_TRUE(common::SetCovariance(&pose_, P_));
      // ReadBiasOnly cannot be undone, so each round starts from a new model.
      model_ = LinearTestModel();
      if (!reads_position) model_.ReadBiasOnly();
      const Reference ref = Expected(false);
      // Same update without a range, in the same arithmetic, so it can be held to a tighter
      // tolerance than the double-precision reference.
      PoseState whole = pose_;
      ASSERT_TRUE(ApplyMeasurementUpdate(measurement_, model_, nullptr, nullptr, &whole, nullptr));
      const PoseState before = pose_;
      common::ErrorStateRange updated;
      ASSERT_TRUE(ApplyMeasurementUpdate(measurement_, model_, nullptr, nullptr, &pose_, nullptr,
                                         active, &updated));
      const std::string where = std::string(split ? "split" : "coupled") +
                                (reads_position ? " factor, position read" : " factor");
      EXPECT_LT(RelativeError(common::GetCovariance(pose_), ref.P), 2e-5) << where;
      // A factor is determined by its covariance only up to the signs of its rows, so this also
      // requires both paths to choose the same signs.
      EXPECT_LT(RelativeError(pose_.sqrt_covariance, whole.sqrt_covariance), 1e-6) << where;
      EXPECT_TRUE(pose_.state.isApprox(whole.state, 1e-6)) << where;
      EXPECT_TRUE(pose_.sqrt_covariance_is_upper) << where;
      // The block is reported when it was used, and nothing outside it changed.
      const bool block = split && !reads_position;
      EXPECT_EQ(updated.offset, block ? active.offset : 0) << where;
      EXPECT_EQ(updated.size, block ? active.size : 16) << where;
      if (block) {
        // Exact equality, because rows and columns ahead of the block must not be rewritten at
        // all, not even with rounded copies of themselves.
        EXPECT_EQ(pose_.sqrt_covariance.leftCols(active.offset),
                  before.sqrt_covariance.leftCols(active.offset))
            << where;
        EXPECT_EQ(pose_.sqrt_covariance.topRows(active.offset),
                  before.sqrt_covariance.topRows(active.offset))
            << where;
        EXPECT_EQ(pose_.state.head<6>(), before.state.head<6>()) << where;
      }
      const Eigen::Matrix<double, 16, 1> dx = ref.K * ref.innovation;
      EXPECT_TRUE(pose_.state.tail<3>().isApprox(start.state.tail<3>() + dx.tail<3>(), 1e-5))
          << where;
    }
  }
}

TEST_F(MeasurementUpdateTest, InvalidMeasurementWithoutModifierChangesNothing) {
  measurements::NisModelVerifier verifier;
  verifier.set_max_meas_norm(1.f);  // the measured vector is longer
  const PoseState before = pose_;
  // The measured vector has norm sqrt(2.25 + 2.25 + 0.04), about 2.13, above the limit of 1. The
  // call still returns true: a refused measurement is a normal outcome, not a failure.
  ASSERT_TRUE(ApplyMeasurementUpdate(measurement_, model_, nullptr, &verifier, &pose_, &logger_));
  EXPECT_EQ(pose_.state, before.state);
  // Needs a tolerance even though nothing was applied, since P_ is in double and the pose rebuilds
  // its covariance from a float factor.
  EXPECT_LT(RelativeError(common::GetCovariance(pose_), P_), 1e-6);
  EXPECT_EQ(logger_.entries["test_model_valid"].values[0], 0);
  for (double v : logger_.entries["test_model_dx"].values) EXPECT_EQ(v, 0.0);
}

TEST_F(MeasurementUpdateTest, WithoutVerifierTheUpdateIsAppliedAndNisNotLogged) {
  const PoseState before = pose_;
  const Reference ref = Expected(false);
  ASSERT_TRUE(ApplyMeasurementUpdate(measurement_, model_, nullptr, nullptr, &pose_, &logger_));
  // Uses count because operator[] would insert the very entry whose absence is tested.
  EXPECT_EQ(logger_.entries.count("test_model_nis"), 0u);
  EXPECT_EQ(logger_.entries["test_model_valid"].values[0], 1);
  EXPECT_NE(pose_.state, before.state);
  EXPECT_LT(RelativeError(common::GetCovariance(pose_), ref.P), 2e-5);
}

TEST_F(MeasurementUpdateTest, GainModifierSeesEveryVerdictAndItsGainIsApplied) {
  RecordingGainModifier modifier;
  measurements::NisModelVerifier verifier;
  const PoseState before = pose_;
  const Reference ref = Expected(true);
  ASSERT_TRUE(ApplyMeasurementUpdate(measurement_, model_, &modifier, &verifier, &pose_, nullptr));
  ASSERT_EQ(modifier.calls, std::vector<bool>({true}));
  const Eigen::Matrix<double, 16, 1> dx = ref.K * ref.innovation;
  // Cleared gain rows give a correction of exactly zero, so velocity is compared without a
  // tolerance.
  EXPECT_EQ(pose_.state.segment<3>(common::state_index::kVelocity),
            before.state.segment<3>(common::state_index::kVelocity));
  EXPECT_TRUE(pose_.state.head<3>().isApprox(before.state.head<3>() + dx.head<3>(), 1e-5));
  EXPECT_LT(RelativeError(common::GetCovariance(pose_), ref.P), 2e-5);

  // An invalid measurement still goes through the modifier, which keeps the
  // gain (minus velocity) instead of zeroing it.
  verifier.set_max_meas_norm(1.f);
  // The first update already moved the pose, so the second needs its own starting copy.
  const PoseState second = pose_;
  ASSERT_TRUE(ApplyMeasurementUpdate(measurement_, model_, &modifier, &verifier, &pose_, nullptr));
  EXPECT_EQ(modifier.calls, std::vector<bool>({true, false}));
  EXPECT_NE(pose_.state.head<3>(), second.state.head<3>());
}

TEST_F(MeasurementUpdateTest, MissingPoseIsReportedAndNothingRuns) {
  keelmark_test::LogCapture capture;
  // The logger is passed in so that the next check can show that nothing was logged before the
  // null pose was noticed.
  EXPECT_FALSE(ApplyMeasurementUpdate(measurement_, model_, nullptr, nullptr, nullptr, &logger_));
  EXPECT_TRUE(logger_.names.empty());
  // Asserted, not just expected, because the next line indexes the first captured line.
  ASSERT_EQ(capture.Lines().size(), 1u);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // message begins with this prefix.
  EXPECT_EQ(capture.Lines()[0].message.rfind("FATAL ERROR. ", 0), 0u);
}

}  // namespace
}  // namespace estimator
}  // namespace motion
