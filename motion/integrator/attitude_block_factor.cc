#include "motion/integrator/attitude_block_factor.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace motion {
namespace integrator {
namespace {

constexpr int kSize = 10;
// Rows 0-5 of the block fill the attitude columns of S_b Phi_b^T.
constexpr int kFilledRows = 6;
constexpr int kLastRows = kSize - kFilledRows;
// The stack held transposed: two leading zero rows, then the block's
// columns; its columns are rows 0-5 of the stack, the noise rows taken in,
// and rows 6-9 of the stack.
constexpr int kPad = 2;
constexpr int kCols = kSize + kPad;
constexpr int kLastRowsColumn = kFilledRows + kSize;
using Stack = Eigen::Matrix<float, kCols, 2 * kSize>;

// Once reflections 0-5 are done, the rows still taking part (the noise rows
// taken in so far, n of them, and rows 6-9 of the stack) hold entries in
// the last four columns only: their Gram matrix, with the noise of those
// states, is factored in double precision (products of single-precision
// numbers are exact there, and their squares neither overflow nor
// underflow), G = L L^T, and L^T is written as rows 6-9 of the stack.
// Refuses, leaving the stack as it is, where G cannot be trusted: a
// non-finite entry, a pivot that is not positive or has lost most of its
// digits to the elimination, an entry of L^T too large for single
// precision.
bool FactorLastColumns(const Eigen::Matrix<float, kSize, 1>& d, int n, Stack* t) {
  // A pivot keeping less than this share of its column's squared norm has
  // lost too many digits.
  constexpr double kMinPivotShare = 1e-8;
  // Entries of L are bounded by the square roots of G's diagonal.
  constexpr double kMaxNorm = 0.5 * std::numeric_limits<float>::max();
  using Vector = Eigen::Matrix<double, kLastRows, 1>;
  Eigen::Matrix<double, kLastRows, kLastRows> g = Eigen::Matrix<double, kLastRows, kLastRows>::Zero();
  const auto add = [&](int column) {
    const Vector r = t->col(column).tail<kLastRows>().cast<double>();
    for (int j = 0; j < kLastRows; ++j) g.col(j).noalias() += r[j] * r;
  };
  for (int m = 0; m < n; ++m) add(kFilledRows + m);
  for (int m = 0; m < kLastRows; ++m) add(kLastRowsColumn + m);
  for (int j = 0; j < kLastRows; ++j) {
    g(j, j) += static_cast<double>(d[kFilledRows + j]) * d[kFilledRows + j];
  }
  double l[kLastRows][kLastRows];
  for (int j = 0; j < kLastRows; ++j) {
    const double norm2 = g(j, j);
    double pivot = norm2;
    for (int k = 0; k < j; ++k) pivot -= l[j][k] * l[j][k];
    if (!(pivot > kMinPivotShare * norm2) || !(norm2 <= kMaxNorm * kMaxNorm)) return false;
    l[j][j] = std::sqrt(pivot);
    const double inverse = 1.0 / l[j][j];
    for (int i = j + 1; i < kLastRows; ++i) {
      double sum = g(i, j);
      for (int k = 0; k < j; ++k) sum -= l[i][k] * l[j][k];
      l[i][j] = sum * inverse;
    }
  }
  for (int j = 0; j < kLastRows; ++j) {
    for (int i = 0; i < kLastRows; ++i) {
      (*t)(kCols - kLastRows + i, kLastRowsColumn + j) = i < j ? 0.f : static_cast<float>(l[i][j]);
    }
  }
  return true;
}

}  // namespace

namespace internal {

// With S_b upper triangular, S_b Phi_b^T is S_b but for its attitude
// columns, which rows 0-5 of the block fill. The stack
// [S_b Phi_b^T; diag(d)] is triangularised by a fixed sequence of
// reflections: reflection k zeroes column k of the rows k+1 to 5 and of the
// noise rows taken in so far (noise row j, when d_j is not zero, is taken
// in at reflection j). Every other entry below the diagonal is zero from
// the start.
//
// The stack is held transposed with two leading zero rows, so that
// reflections 0-1, 2-5 and 6-9 work on three, two and one whole vector
// registers; its rows 0-5 are followed by the noise rows, so that the rows
// a reflection zeroes are always consecutive columns, and rows 6-9 come
// last.
bool PropagateAttitudeBlock(const Eigen::Matrix3f& m_aa, const Eigen::Matrix3f& m_ag,
                            const Eigen::Matrix<float, 10, 1>& d, LastColumns last_columns,
                            common::SqrtCovariance* S) {
  auto Sb = S->block<kSize, kSize>(common::error_index::kAttitude, common::error_index::kAttitude);
  Stack t;
  t.block<kPad, kFilledRows>(0, 0).setZero();
  t.block<kSize, kFilledRows>(kPad, 0) = Sb.topRows<kFilledRows>().transpose();
  t.block<kLastRows, kLastRows>(kCols - kLastRows, kLastRowsColumn) =
      Sb.bottomRightCorner<kLastRows, kLastRows>().transpose();
  Eigen::Matrix<float, kFilledRows, 3> attitude_columns = Sb.topLeftCorner<kFilledRows, 3>();
  attitude_columns.noalias() += Sb.topLeftCorner<kFilledRows, 3>().lazyProduct(m_aa.transpose());
  attitude_columns.noalias() += Sb.block<kFilledRows, 3>(0, 3).lazyProduct(m_ag.transpose());
  t.block<3, kFilledRows>(kPad, 0) = attitude_columns.transpose();

  int noise = 0;
  // Reflection k over the entries [Start, kCols) of the rows taking part.
  auto reflect = [&](auto start, int k) {
    constexpr int kStart = decltype(start)::value;
    if (d[k] != 0.f) {
      auto row = t.col(kFilledRows + noise);
      row.setZero();
      row[kPad + k] = d[k];
      ++noise;
    }
    const int first = k < kFilledRows ? k + 1 : kFilledRows;
    const int n = kFilledRows + noise - first;
    float* pivot = k < kFilledRows ? &t(kStart, k) : &t(kStart, kLastRowsColumn + k - kFilledRows);
    float* rows = &t(kStart, first);
    const auto row = [rows](int m) { return rows + m * kCols; };
    common::internal::ReflectRowSegments<kCols - kStart, kSize>(pivot, row, n, kPad + k - kStart);
  };
  for (int k = 0; k < 2; ++k) reflect(std::integral_constant<int, 0>(), k);
  for (int k = 2; k < kFilledRows; ++k) reflect(std::integral_constant<int, 4>(), k);
  const bool factored =
      last_columns == LastColumns::kCholesky && FactorLastColumns(d, noise, &t);
  if (!factored) {
    for (int k = kFilledRows; k < kSize; ++k) reflect(std::integral_constant<int, 8>(), k);
  }
  Sb.topRows<kFilledRows>() = t.block<kSize, kFilledRows>(kPad, 0).transpose();
  Sb.bottomRightCorner<kLastRows, kLastRows>() =
      t.block<kLastRows, kLastRows>(kCols - kLastRows, kLastRowsColumn).transpose();
  return factored;
}

}  // namespace internal

void PropagateAttitudeBlock(const Eigen::Matrix3f& m_aa, const Eigen::Matrix3f& m_ag,
                            const Eigen::Matrix<float, 10, 1>& d, common::SqrtCovariance* S) {
  internal::PropagateAttitudeBlock(m_aa, m_ag, d, internal::LastColumns::kCholesky, S);
}

}  // namespace integrator
}  // namespace motion
