/*
 * Checks the numeric helpers against results worked out by hand or against a plain reference
 * computation: double-precision sums for the statistics, dense products for the sparse matrix.
 * Outputs that a failing call must not touch are filled with a marker value first and compared
 * afterwards. Failures that are logged are observed through a LogCapture, which has to exist
 * before the failing call so that its lines can be counted and matched. Broken preconditions that
 * abort the process are covered by death tests instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "motion/common/math_utilities.h"
#include "motion/common/moving_buffer_statistics.h"
#include "motion/common/small_square_sparse_mat.h"
#include "motion/common/statistics/statistics.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace common {
namespace {

using keelmark_test::LogCapture;

TEST(MeanAndCovarianceTest, ThreeSamplesAlongX) {
  Eigen::Matrix<float, Eigen::Dynamic, 3> data(3, 3);
  data << 1, 0, 0, 2, 0, 0, 3, 0, 0;
  Eigen::Vector3f mean;
  Eigen::Matrix3f covar;
  ASSERT_TRUE(statistics::CalculateMeanAndCovarianceMatrix(data, &mean, &covar));
  EXPECT_TRUE(mean.isApprox(Eigen::Vector3f(2, 0, 0)));
  Eigen::Matrix3f expected = Eigen::Matrix3f::Zero();
  // The divisor is n - 1, not n: the deviations along x are -1, 0 and 1, so the variance is 2 / 2
  // = 1, where dividing by n would give 0.667.
  expected(0, 0) = 1.f;
  EXPECT_TRUE(covar.isApprox(expected)) << covar;
}

TEST(MeanAndCovarianceTest, MatchesDirectFormulaOnCorrelatedSamples) {
  Eigen::Matrix<float, Eigen::Dynamic, 3> data(5, 3);
  data << 1, 2, 0.5f, -1, 0, 1.5f, 3, 4, -2, 0.5f, -1, 0, 2, 1, 1;
  Eigen::Vector3f mean;
  Eigen::Matrix3f covar;
  ASSERT_TRUE(statistics::CalculateMeanAndCovarianceMatrix(data, &mean, &covar));
  // The reference takes two passes in double, first the mean and then the deviations from it, so
  // its own rounding stays far below the 1e-6 tolerance.
  Eigen::Vector3d m = Eigen::Vector3d::Zero();
  for (int i = 0; i < 5; ++i) m += data.row(i).transpose().cast<double>();
  m /= 5.0;
  Eigen::Matrix3d c = Eigen::Matrix3d::Zero();
  for (int i = 0; i < 5; ++i) {
    const Eigen::Vector3d d = data.row(i).transpose().cast<double>() - m;
    c += d * d.transpose();
  }
  // Five samples leave four degrees of freedom, the same n - 1 rule as in the test above.
  c /= 4.0;
  EXPECT_TRUE(mean.cast<double>().isApprox(m, 1e-6));
  EXPECT_TRUE(covar.cast<double>().isApprox(c, 1e-6));
}

TEST(MeanAndCovarianceTest, EmptyInputFailsAndLeavesOutputs) {
  LogCapture capture;
  Eigen::Matrix<float, Eigen::Dynamic, 3> data(0, 3);
  // The sevens are markers: a result written before the row count is checked would replace them.
  Eigen::Vector3f mean(7, 7, 7);
  Eigen::Matrix3f covar = Eigen::Matrix3f::Constant(7);
  EXPECT_FALSE(statistics::CalculateMeanAndCovarianceMatrix(data, &mean, &covar));
  EXPECT_EQ(mean, Eigen::Vector3f(7, 7, 7));
  EXPECT_EQ(covar, Eigen::Matrix3f::Constant(7));
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].priority, 'E');
  EXPECT_EQ(capture.Lines()[0].message, "The input matrix has zero rows.Returning false.");
}

TEST(MeanAndCovarianceDeathTest, OutputsAreRequired) {
  // One valid row keeps the input acceptable, so the null output is the only thing that can stop
  // each call.
  Eigen::Matrix<float, Eigen::Dynamic, 3> data(1, 3);
  data.setOnes();
  Eigen::Vector3f mean;
  Eigen::Matrix3f covar;
  EXPECT_DEATH(statistics::CalculateMeanAndCovarianceMatrix(data, nullptr, &covar),
               "Check failed: data_mean != nullptr");
  EXPECT_DEATH(statistics::CalculateMeanAndCovarianceMatrix(data, &mean, nullptr),
               "Check failed: data_covar != nullptr");
}

TEST(MovingBufferStatisticsTest, SlidingWindowOfThree) {
  MovingBufferStatistics<51> stats(3);
  stats.AddValue(1);
  stats.AddValue(2);
  EXPECT_FALSE(stats.full());
  stats.AddValue(3);
  EXPECT_TRUE(stats.full());
  EXPECT_FLOAT_EQ(stats.mean(), 2.f);
  EXPECT_FLOAT_EQ(stats.variance(), 1.f);
  // The fourth value pushes out the 1, leaving {2, 3, 4}: mean 3, variance (1 + 0 + 1) / 2 = 1,
  // and a minimum that has moved from 1 to 2.
  stats.AddValue(4);
  EXPECT_TRUE(stats.full());
  EXPECT_EQ(stats.count(), 3);
  EXPECT_FLOAT_EQ(stats.mean(), 3.f);
  EXPECT_FLOAT_EQ(stats.variance(), 1.f);
  EXPECT_FLOAT_EQ(stats.min(), 2.f);
  EXPECT_FLOAT_EQ(stats.max(), 4.f);
  EXPECT_FLOAT_EQ(stats.range(), 2.f);
}

TEST(MovingBufferStatisticsTest, ExtremesLeavingTheWindowAreRescanned) {
  MovingBufferStatistics<10> rising(2);
  // Adding 6 evicts 1, which was the minimum of {1, 5}. The new minimum 5 can't be derived from
  // the old minimum and the incoming value alone.
  for (float v : {1.f, 5.f, 6.f}) rising.AddValue(v);
  EXPECT_FLOAT_EQ(rising.min(), 5.f);
  EXPECT_FLOAT_EQ(rising.max(), 6.f);

  MovingBufferStatistics<10> falling(2);
  // The mirror case: 9 leaves as the maximum, and the largest value left in {3, 2} is 3.
  for (float v : {9.f, 3.f, 2.f}) falling.AddValue(v);
  EXPECT_FLOAT_EQ(falling.max(), 3.f);
  EXPECT_FLOAT_EQ(falling.min(), 2.f);
  EXPECT_FLOAT_EQ(falling.range(), 1.f);
}

// Over a stream with many ties, runs of one value (where the extreme leaves
// on every step) and zeros of both signs, for several window sizes. The
// window without spread keeps the same mean and extremes, bit for bit.
TEST(MovingBufferStatisticsTest, RunningValuesMatchTheWindowOverALongStream) {
  // Size 1 covers a window whose every step replaces its whole content, and 51 fills the buffer to
  // its template capacity.
  for (const int kWindow : {1, 2, 7, 10, 51}) {
    SCOPED_TRACE(kWindow);
    MovingBufferStatistics<51> stats(kWindow);
    MovingBufferStatistics<51, /*with_spread=*/false> mean_only(kWindow);
    std::vector<float> all;
    for (int i = 0; i < 400; ++i) {
      // Values are multiples of 0.25 between -11 and 12, all exact in float, so the extremes can
      // be compared with ==. For i = 1: 37 % 23 = 14, minus 11, plus 0.25 gives 3.25.
      float v = static_cast<float>((i * 37) % 23) - 11.f + 0.25f * static_cast<float>(i % 5);
      if (i >= 200 && i < 260) v = 3.5f;
      if (i >= 300 && i < 330) v = (i % 3 == 0) ? -0.f : (i % 3 == 1 ? 0.f : 1.f);
      all.push_back(v);
      stats.AddValue(v);
      mean_only.AddValue(v);
      // -0.f == 0.f is true, so equality alone would miss a differing zero sign; the sign bit is
      // compared separately.
      ASSERT_EQ(std::signbit(mean_only.mean()), std::signbit(stats.mean())) << "after " << i;
      ASSERT_EQ(mean_only.mean(), stats.mean()) << "after " << i;
      ASSERT_EQ(std::signbit(mean_only.min()), std::signbit(stats.min())) << "after " << i;
      ASSERT_EQ(mean_only.min(), stats.min()) << "after " << i;
      ASSERT_EQ(mean_only.max(), stats.max()) << "after " << i;
      ASSERT_EQ(mean_only.full(), stats.full()) << "after " << i;
      // A window holding one value only: its mean and spread are exact.
      if (i >= 200 + kWindow - 1 && i < 260) {
        // The first step with nothing but 3.5 in the window is 200 + kWindow - 1: step 200 for
        // size 1, step 250 for size 51. Rounding left over from earlier values must be gone by
        // then.
        ASSERT_EQ(stats.mean(), 3.5f) << "after " << i;
        ASSERT_EQ(stats.variance(), 0.f) << "after " << i;
        ASSERT_EQ(stats.range(), 0.f) << "after " << i;
      }
      // Until the window has filled, the reference covers only the values added so far.
      const int n = std::min<int>(kWindow, static_cast<int>(all.size()));
      double mean = 0, lo = 1e30, hi = -1e30;
      for (int k = 0; k < n; ++k) {
        const double x = all[all.size() - 1 - k];
        mean += x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
      mean /= n;
      double ss = 0;
      for (int k = 0; k < n; ++k) {
        const double d = all[all.size() - 1 - k] - mean;
        ss += d * d;
      }
      // A single sample has no spread to estimate; the expected variance is 0 rather than a
      // division by zero.
      const double var = n >= 2 ? ss / (n - 1) : 0.0;
      ASSERT_EQ(stats.count(), n);
      ASSERT_NEAR(stats.mean(), mean, 1e-4) << "after " << i;
      // The tolerance grows with the variance, while the 1 keeps an absolute floor of 1e-3 when
      // the variance is near zero.
      ASSERT_NEAR(stats.variance(), var, 1e-3 * (1 + var)) << "after " << i;
      ASSERT_EQ(stats.min(), lo) << "after " << i;
      ASSERT_EQ(stats.max(), hi) << "after " << i;
    }
  }
}

TEST(MovingBufferStatisticsTest, ResizeBoundsAndReset) {
  MovingBufferStatistics<51> stats(5);
  // One stored value makes the difference visible later: a refused resize keeps the count at 1, an
  // accepted one drops it to 0.
  stats.AddValue(4);
  {
    LogCapture capture;
    EXPECT_FALSE(stats.Resize(0));
    // 52 is one past the capacity; the resize to 51 below shows that the capacity itself is
    // allowed.
    EXPECT_FALSE(stats.Resize(52));
    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Requested size: 0 cannot be smaller than 1");
    EXPECT_EQ(messages[1], "Requested size: 52 cannot be greater than the max size: 51");
  }
  // A failed resize keeps the window as it was.
  EXPECT_EQ(stats.window_size(), 5);
  EXPECT_EQ(stats.count(), 1);
  EXPECT_TRUE(stats.Resize(51));
  EXPECT_EQ(stats.window_size(), 51);
  EXPECT_EQ(stats.count(), 0);
  EXPECT_FALSE(stats.full());
  // An empty window reports 0 for mean and range.
  EXPECT_EQ(stats.mean(), 0.f);
  EXPECT_EQ(stats.range(), 0.f);
}

TEST(MovingBufferStatisticsDeathTest, ConstructorRequiresAValidSize) {
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(MovingBufferStatistics<10> stats(11), "Check failed: Resize\\(window_size\\)");
}

TEST(ScaleMatrixRowsTest, CoefficientsAreInverseRowMaximaAboveEpsilon) {
  Eigen::MatrixXd a(3, 2);
  // Filled row by row: (0, 2), (1e-13, 0), (-4, 1). The largest magnitudes are 2, 1e-13 and 4,
  // giving 1/2 and 1/4; the middle row lies below the 1e-12 epsilon and keeps coefficient 1, so it
  // isn't blown up.
  a << 0, 2, 1e-13, 0, -4, 1;
  Eigen::MatrixXd scaled;
  // The caller sizes the coefficients to one column with a row per input row, while the scaled
  // matrix may start empty.
  Eigen::MatrixXd coeffs(3, 1);
  ASSERT_TRUE(ScaleMatrixRows(a, 1e-12, &scaled, &coeffs));
  EXPECT_DOUBLE_EQ(coeffs(0, 0), 0.5);
  EXPECT_DOUBLE_EQ(coeffs(1, 0), 1.0);
  EXPECT_DOUBLE_EQ(coeffs(2, 0), 0.25);
  Eigen::MatrixXd expected(3, 2);
  expected << 0, 1, 1e-13, 0, -1, 0.25;
  EXPECT_TRUE(scaled.isApprox(expected));
}

TEST(ScaleMatrixRowsTest, ShapeErrorsAreReportedAndLeaveOutputs) {
  struct Case {
    int rows, cols, coeff_rows, coeff_cols;
    const char* message;
  };
  // Each case breaks a single shape rule, so the message identifies the check that fired.
  const Case cases[] = {
      {0, 2, 0, 1, "The input matrix has zero rows. Returning false."},
      {2, 0, 2, 1, "The input matrix has zero columns. Returning false."},
      {2, 2, 3, 1, "input_matrix and row_scale_coefficients must have the same number of rows."},
      {2, 2, 2, 2, "row_scale_coefficients must be a single column vector."},
      {2, 2, 2, 0, "row_scale_coefficients must be a single column vector."},
  };
  for (const Case& c : cases) {
    // A fresh capture per case lets the line count start from zero.
    LogCapture capture;
    const Eigen::MatrixXd a = Eigen::MatrixXd::Ones(c.rows, c.cols);
    Eigen::MatrixXd scaled = Eigen::MatrixXd::Constant(1, 1, 9);
    Eigen::MatrixXd coeffs = Eigen::MatrixXd::Constant(c.coeff_rows, c.coeff_cols, 9);
    EXPECT_FALSE(ScaleMatrixRows(a, 1e-12, &scaled, &coeffs)) << c.message;
    EXPECT_EQ(scaled, Eigen::MatrixXd::Constant(1, 1, 9));
    EXPECT_EQ(coeffs, Eigen::MatrixXd::Constant(c.coeff_rows, c.coeff_cols, 9));
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].priority, 'E');
    EXPECT_EQ(capture.Lines()[0].message, c.message);
  }
}

TEST(MaxAndMedianTest, OddAndEvenLengths) {
  struct Case {
    std::vector<float> data;
    float max, median;
  };
  // An even length averages the two middle values: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5. The lone -1
  // catches a maximum that starts from 0.
  const Case cases[] = {{{3, 1, 2}, 3, 2}, {{4, 1, 3, 2}, 4, 2.5f}, {{-1}, -1, -1}};
  for (const Case& c : cases) {
    float max = 0, median = 0;
    ASSERT_TRUE(CalculateVectorMaxAndMedian(c.data, &max, &median));
    EXPECT_FLOAT_EQ(max, c.max);
    EXPECT_FLOAT_EQ(median, c.median);
  }
}

TEST(MaxAndMedianTest, EmptyListFails) {
  LogCapture capture;
  float max = 7, median = 7;
  EXPECT_FALSE(CalculateVectorMaxAndMedian({}, &max, &median));
  EXPECT_EQ(max, 7.f);
  EXPECT_EQ(median, 7.f);
  ASSERT_EQ(capture.Messages().size(), 1u);
  EXPECT_EQ(capture.Messages()[0], "The input data vector is empty.");
}

using Dense16 = SmallSquareSparseMat::DenseMatrix;

TEST(SmallSquareSparseMatTest, SingleEntryScalesOneColumn) {
  SmallSquareSparseMat m;
  // An entry (r, c) adds v times column c of the input to column r of the output, because the
  // matrix is applied transposed from the right. Here column 2 becomes half of column 5.
  ASSERT_TRUE(m.AddEntry(2, 5, 0.5f));
  const Dense16 s = Dense16::Random();
  // The threes show that columns without an entry are actively set to zero, not just skipped.
  Dense16 out = Dense16::Constant(3.f);
  m.MultiplyTransposedInto(s, &out);
  for (int c = 0; c < 16; ++c) {
    if (c == 2) {
      EXPECT_TRUE(out.col(c).isApprox(0.5f * s.col(5)));
    } else {
      EXPECT_TRUE(out.col(c).isZero(0.f)) << "column " << c;
    }
  }
}

// The error-reset Jacobian has this shape: identity plus a few off-diagonal
// terms in the attitude block.
SmallSquareSparseMat ResetLikeMatrix(Eigen::Matrix<float, 16, 16>* dense) {
  SmallSquareSparseMat m;
  dense->setZero();
  // Feeds the sparse matrix and its dense twin together so that the two can't drift apart.
  auto add = [&](int r, int c, float v) {
    EXPECT_TRUE(m.AddEntry(r, c, v));
    (*dense)(r, c) += v;
  };
  // 16 diagonal entries plus the 6 below make 22, exactly the number the matrix can hold.
  for (int i = 0; i < 16; ++i) add(i, i, 1.f);
  add(6, 7, 0.01f);
  add(7, 6, -0.01f);
  add(6, 8, -0.02f);
  add(8, 6, 0.02f);
  add(7, 8, 0.03f);
  add(8, 7, -0.03f);
  return m;
}

TEST(SmallSquareSparseMatTest, ProductsMatchDenseProducts) {
  Dense16 dense_m;
  const SmallSquareSparseMat m = ResetLikeMatrix(&dense_m);
  EXPECT_EQ(m.num_entries(), 22u);
  const Dense16 s = Dense16::Random();
  Dense16 out;
  m.MultiplyTransposedInto(s, &out);
  EXPECT_TRUE(out.isApprox(s * dense_m.transpose(), 1e-6f));

  Dense16 upper = s.triangularView<Eigen::Upper>();
  Dense16 upper_with_junk = upper;
  // The large values below the diagonal would swamp the result if the upper variant read them; the
  // expected product uses the clean triangle.
  upper_with_junk.triangularView<Eigen::StrictlyLower>().setConstant(1e6f);
  m.MultiplyTransposedIntoUpper(upper_with_junk, &out);
  EXPECT_TRUE(out.isApprox(upper * dense_m.transpose(), 1e-6f));

  // In place, for both kinds of factor.
  Dense16 in_place = s;
  // Columns 6, 7 and 8 each depend on the other two, so their old contents must still be available
  // while the new ones are formed.
  m.MultiplyTransposedInPlace(&in_place, false);
  EXPECT_TRUE(in_place.isApprox(s * dense_m.transpose(), 1e-6f));
  in_place = upper;
  m.MultiplyTransposedInPlace(&in_place, true);
  EXPECT_TRUE(in_place.isApprox(upper * dense_m.transpose(), 1e-6f));
  // A matrix without an entry in some row zeroes that column.
  SmallSquareSparseMat partial;
  partial.AddEntry(3, 3, 1.f);
  in_place = s;
  partial.MultiplyTransposedInPlace(&in_place, false);
  EXPECT_EQ(in_place.col(3), s.col(3));
  EXPECT_TRUE(in_place.col(4).isZero(0.f));
}

TEST(SmallSquareSparseMatTest, RefusesEntriesBeyondCapacityOrBounds) {
  SmallSquareSparseMat m;
  LogCapture capture;
  EXPECT_FALSE(m.AddEntry(16, 0, 1.f));
  EXPECT_FALSE(m.AddEntry(0, 16, 1.f));
  EXPECT_FALSE(m.AddEntry(-1, 0, 1.f));
  EXPECT_EQ(m.num_entries(), 0u);
  // Rows 0 to 5 come up twice here: a repeated position takes another slot and isn't merged or
  // refused.
  for (int i = 0; i < 22; ++i) EXPECT_TRUE(m.AddEntry(i % 16, 0, 1.f));
  // The indices are valid, so only the full capacity can cause this refusal.
  EXPECT_FALSE(m.AddEntry(0, 0, 1.f));
  EXPECT_EQ(m.num_entries(), 22u);
  const auto lines = capture.Lines();
  // Three refusals for bounds and one for capacity; the 22 accepted entries log nothing.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.priority, 'E');
    EXPECT_EQ(l.message.rfind("FATAL ERROR. ", 0), 0u) << l.message;
  }
}

TEST(SmallSquareSparseMatTest, SwapExchangesContents) {
  const Dense16 a0 = Dense16::Random();
  const Dense16 b0 = Dense16::Random();
  Dense16 a = a0, b = b0;
  SwapSquareMatrices(&a, &b);
  EXPECT_EQ(a, b0);
  EXPECT_EQ(b, a0);
}

}  // namespace
}  // namespace common
}  // namespace motion
