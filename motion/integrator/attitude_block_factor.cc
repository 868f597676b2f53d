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

auto Block(common::SqrtCovariance* S) {
  return S->block<kSize, kSize>(common::error_index::kAttitude, common::error_index::kAttitude);
}

// With S_b upper triangular, S_b Phi_b^T is S_b but for its attitude
// columns, which rows 0-5 fill: those columns, rows 0-5.
Eigen::Matrix<float, kFilledRows, 3> AttitudeColumns(const Eigen::Matrix3f& m_aa,
                                                      const Eigen::Matrix3f& m_ag,
                                                      const common::SqrtCovariance& S) {
  const auto Sb = S.block<kSize, kSize>(common::error_index::kAttitude, common::error_index::kAttitude);
  Eigen::Matrix<float, kFilledRows, 3> columns = Sb.topLeftCorner<kFilledRows, 3>();
  columns.noalias() += Sb.topLeftCorner<kFilledRows, 3>().lazyProduct(m_aa.transpose());
  columns.noalias() += Sb.block<kFilledRows, 3>(0, 3).lazyProduct(m_ag.transpose());
  return columns;
}

}  // namespace

namespace internal {

// The stack [S_b Phi_b^T; diag(d)] is triangularised by a fixed sequence of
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
void PropagateAttitudeBlockByReflections(const Eigen::Matrix3f& m_aa, const Eigen::Matrix3f& m_ag,
                                         const Eigen::Matrix<float, 10, 1>& d,
                                         common::SqrtCovariance* S) {
  constexpr int kPad = 2;
  constexpr int kCols = kSize + kPad;
  constexpr int kLastRows = kSize - kFilledRows;
  constexpr int kLastRowsColumn = kFilledRows + kSize;
  auto Sb = Block(S);
  Eigen::Matrix<float, kCols, 2 * kSize> t;
  t.block<kPad, kFilledRows>(0, 0).setZero();
  t.block<kSize, kFilledRows>(kPad, 0) = Sb.topRows<kFilledRows>().transpose();
  t.block<kLastRows, kLastRows>(kCols - kLastRows, kLastRowsColumn) =
      Sb.bottomRightCorner<kLastRows, kLastRows>().transpose();
  t.block<3, kFilledRows>(kPad, 0) = AttitudeColumns(m_aa, m_ag, *S).transpose();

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
  for (int k = kFilledRows; k < kSize; ++k) reflect(std::integral_constant<int, 8>(), k);
  Sb.topRows<kFilledRows>() = t.block<kSize, kFilledRows>(kPad, 0).transpose();
  Sb.bottomRightCorner<kLastRows, kLastRows>() =
      t.block<kLastRows, kLastRows>(kCols - kLastRows, kLastRowsColumn).transpose();
}

// G = A^T A + diag(d)^2 with A = S_b Phi_b^T: column j of A ends at row 5
// for the attitude columns and at row j for the others, so entry (i, j)
// sums the rows both columns reach. Products of single-precision numbers
// are exact in double precision, and their squares neither overflow nor
// underflow there. Then G = R^T R, row by row.
bool PropagateAttitudeBlockByCholesky(const Eigen::Matrix3f& m_aa, const Eigen::Matrix3f& m_ag,
                                      const Eigen::Matrix<float, 10, 1>& d,
                                      common::SqrtCovariance* S) {
  // A pivot keeping less than this share of its column's squared norm has
  // lost too many digits to the elimination.
  constexpr double kMinPivotShare = 1e-8;
  constexpr int kLastRow[kSize] = {5, 5, 5, 3, 4, 5, 6, 7, 8, 9};
  auto Sb = Block(S);
  const Eigen::Matrix<float, kFilledRows, 3> attitude = AttitudeColumns(m_aa, m_ag, *S);
  // a[j][i] = A(i, j).
  double a[kSize][kSize];
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < kFilledRows; ++i) a[j][i] = attitude(i, j);
  }
  for (int j = 3; j < kSize; ++j) {
    for (int i = 0; i <= j; ++i) a[j][i] = Sb(i, j);
  }
  double g[kSize][kSize];
  for (int j = 0; j < kSize; ++j) {
    for (int i = 0; i <= j; ++i) {
      const int last = kLastRow[i] < kLastRow[j] ? kLastRow[i] : kLastRow[j];
      double sum = 0.0;
      for (int k = 0; k <= last; ++k) sum += a[i][k] * a[j][k];
      g[i][j] = sum;
    }
    g[j][j] += static_cast<double>(d[j]) * d[j];
  }
  // r[i][j] = R(i, j), j >= i.
  double r[kSize][kSize];
  for (int i = 0; i < kSize; ++i) {
    double pivot = g[i][i];
    for (int k = 0; k < i; ++k) pivot -= r[k][i] * r[k][i];
    if (!(pivot > kMinPivotShare * g[i][i]) || !(g[i][i] <= std::numeric_limits<double>::max())) {
      return false;
    }
    r[i][i] = std::sqrt(pivot);
    const double inverse = 1.0 / r[i][i];
    for (int j = i + 1; j < kSize; ++j) {
      double sum = g[i][j];
      for (int k = 0; k < i; ++k) sum -= r[k][i] * r[k][j];
      r[i][j] = sum * inverse;
    }
  }
  Eigen::Matrix<float, kSize, kSize> R;
  for (int j = 0; j < kSize; ++j) {
    for (int i = 0; i <= j; ++i) R(i, j) = static_cast<float>(r[i][j]);
    for (int i = j + 1; i < kSize; ++i) R(i, j) = 0.f;
  }
  if (!R.allFinite()) return false;
  Sb = R;
  return true;
}

}  // namespace internal

void PropagateAttitudeBlock(const Eigen::Matrix3f& m_aa, const Eigen::Matrix3f& m_ag,
                            const Eigen::Matrix<float, 10, 1>& d, common::SqrtCovariance* S) {
  if (internal::PropagateAttitudeBlockByCholesky(m_aa, m_ag, d, S)) return;
  internal::PropagateAttitudeBlockByReflections(m_aa, m_ag, d, S);
}

}  // namespace integrator
}  // namespace motion
