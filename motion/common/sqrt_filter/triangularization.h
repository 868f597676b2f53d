// QR triangularisation by Householder reflections of stacks held
// transposed, either skipping the entries found to be zero or following a
// plan worked out once from the stack's structure. Every size is fixed at
// compile time; nothing here allocates.
#ifndef MOTION_COMMON_SQRT_FILTER_TRIANGULARIZATION_H_
#define MOTION_COMMON_SQRT_FILTER_TRIANGULARIZATION_H_

#include <Eigen/Core>
#include <cmath>
#include <cstdint>

namespace motion {
namespace common {

namespace internal {

// Householder reflection of stack rows, each held contiguously from the
// same first column on: zeroes entry k of the rows row(0) ... row(n - 1)
// (n <= MaxRows) against entry k of `pivot`, and applies the reflection to
// the Len entries of all of them; nothing when those entries are all zero.
// `row(m)` gives the first entry of row m. The rows are read once before
// the reflection is known: their sum weighted by their entries k, whose
// entry k is the sum of the squares of those entries.
template <int Len, int MaxRows, typename RowAt>
inline void ReflectRowSegments(float* pivot, const RowAt& row, int n, int k) {
  using Segment = Eigen::Map<Eigen::Matrix<float, Len, 1>>;
  using Vector = Eigen::Matrix<float, Len, 1>;
  float x[MaxRows];
  Vector weighted = Vector::Zero();
  for (int m = 0; m < n; ++m) {
    const float* r = row(m);
    x[m] = r[k];
    weighted.noalias() += x[m] * Eigen::Map<const Vector>(r);
  }
  const float sigma = weighted[k];
  if (sigma == 0.f) {
    // Zero entries, or squares that underflow.
    bool any = false;
    for (int m = 0; m < n; ++m) any = any || x[m] != 0.f;
    if (!any) return;
  }
  float alpha = pivot[k];
  float beta = alpha > 0.f ? -std::sqrt(alpha * alpha + sigma) : std::sqrt(alpha * alpha + sigma);
  float diagonal = beta;
  // The reflection stays the same when alpha, x and beta are scaled alike.
  // When the squares of the entries underflow, beta (beta - alpha) could
  // vanish: the reflection vector is then scaled by its norm, taken in
  // double precision.
  if (sigma < 1e-30f) {
    double sum = static_cast<double>(alpha) * alpha;
    for (int m = 0; m < n; ++m) sum += static_cast<double>(x[m]) * x[m];
    const double norm = std::sqrt(sum);
    diagonal = static_cast<float>(alpha > 0.f ? -norm : norm);
    const double inverse = 1.0 / norm;
    alpha = static_cast<float>(alpha * inverse);
    for (int m = 0; m < n; ++m) x[m] = static_cast<float>(x[m] * inverse);
    weighted = Vector::Zero();
    for (int m = 0; m < n; ++m) weighted.noalias() += x[m] * Eigen::Map<const Vector>(row(m));
    beta = alpha > 0.f ? -1.f : 1.f;
  }
  // Reflection by u = (alpha - beta) e_k + x: I - u u^T / (beta (beta - alpha)).
  const float u0 = alpha - beta;
  const Vector w = (u0 * Segment(pivot) + weighted) * (1.f / (beta * u0));
  Segment(pivot).noalias() += u0 * w;
  for (int m = 0; m < n; ++m) {
    float* r = row(m);
    Segment(r).noalias() += x[m] * w;
    r[k] = 0.f;
  }
  pivot[k] = diagonal;
}

// Householder reflection k of a stack held transposed (column i of `t` is
// row i of the stack): zeroes the entries of stack column k held by stack
// rows rows[0..n) against its diagonal, and applies the reflection to the
// columns right of k. Working on the transpose makes every operation a
// fixed-length vector operation on stack rows. Stack columns left of k are
// zero in every row taking part, so only columns [Start, Cols) are touched,
// Start <= k being fixed at compile time.
template <int Start, int Cols, int Rows>
inline void ReflectRows(Eigen::Matrix<float, Cols, Rows>* stack_transposed, int k, const int* rows,
                        int n) {
  auto& t = *stack_transposed;
  float* others[Rows];
  for (int m = 0; m < n; ++m) others[m] = &t(Start, rows[m]);
  ReflectRowSegments<Cols - Start, Rows>(&t(Start, k), [&others](int m) { return others[m]; }, n,
                                         k - Start);
}

// The same for the rows [lo, Rows) of column k, those whose entry is zero
// left out (the reflection does not touch them).
template <int Start, int Cols, int Rows>
inline void ReflectTransposed(Eigen::Matrix<float, Cols, Rows>* stack_transposed, int k, int lo) {
  const auto& t = *stack_transposed;
  int rows[Rows];
  int n = 0;
  for (int i = lo; i < Rows; ++i) {
    if (t(k, i) != 0.f) rows[n++] = i;
  }
  if (n == 0) return;
  ReflectRows<Start>(stack_transposed, k, rows, n);
}

// Reflections Start ... Cols - 1, four columns per compile-time start so
// that the touched part shrinks as the factor fills.
template <int Start, int Cols, int Rows>
inline void TriangularizeTransposedFrom(Eigen::Matrix<float, Cols, Rows>* stack_transposed,
                                        bool top_is_upper) {
  constexpr int kEnd = Start + 4 < Cols ? Start + 4 : Cols;
  for (int k = Start; k < kEnd && k + 1 < Rows; ++k) {
    ReflectTransposed<Start>(stack_transposed, k, top_is_upper ? Cols : k + 1);
  }
  if constexpr (kEnd < Cols) TriangularizeTransposedFrom<kEnd>(stack_transposed, top_is_upper);
}

}  // namespace internal

// QR triangularisation of a Rows x Cols stack given as its transpose
// (Cols x Rows). On return the left Cols x Cols block of
// `stack_transposed` is R^T, with R upper triangular and R^T R equal to the
// stack's M^T M; the columns right of it are zero.
template <int Cols, int Rows>
inline void TriangularizeTransposed(Eigen::Matrix<float, Cols, Rows>* stack_transposed) {
  static_assert(Rows >= Cols, "the stack has at least as many rows as columns");
  internal::TriangularizeTransposedFrom<0>(stack_transposed, false);
}

// The same for a stack whose top Cols x Cols block is already upper
// triangular (the left block of the transpose lower triangular): each
// reflection mixes only the diagonal row with the Rows - Cols rows below the
// block, and the zeros of the block are neither read nor written.
template <int Cols, int Rows>
inline void TriangularizeTransposedUpperStack(Eigen::Matrix<float, Cols, Rows>* stack_transposed) {
  static_assert(Rows > Cols, "rows below the triangular block");
  internal::TriangularizeTransposedFrom<0>(stack_transposed, true);
}

// Which stack rows take part in each reflection of a triangularisation,
// worked out once from the structure of the stack (which entries can be
// non-zero) rather than from its values. `row_columns[i]` has bit j set
// when row i can hold a non-zero in column j.
template <int Cols, int Rows>
class ReflectionPlan {
 public:
  static_assert(Cols <= 32, "column sets are 32-bit masks");

  void Build(const uint32_t (&row_columns)[Rows]) {
    uint32_t pattern[Rows];
    for (int i = 0; i < Rows; ++i) pattern[i] = row_columns[i];
    for (int k = 0; k < Cols; ++k) {
      const uint32_t bit = uint32_t{1} << k;
      const uint32_t right = ~((bit << 1) - 1u);
      count_[k] = 0;
      uint32_t fill = pattern[k];
      for (int i = k + 1; i < Rows; ++i) {
        if ((pattern[i] & bit) == 0) continue;
        rows_[k][count_[k]++] = static_cast<int8_t>(i);
        fill |= pattern[i];
      }
      if (count_[k] == 0) continue;
      // Every row taking part may afterwards hold what any of them held.
      pattern[k] = fill & ~(bit - 1u);
      for (int m = 0; m < count_[k]; ++m) pattern[rows_[k][m]] = fill & right;
    }
  }

  int count(int k) const { return count_[k]; }
  int row(int k, int m) const { return rows_[k][m]; }

 private:
  int8_t rows_[Cols][Rows];
  int8_t count_[Cols] = {};
};

namespace internal {

// Reflections Start ... Cols - 1 over the rows that the plan names, four
// columns per compile-time start.
template <int Start, int Cols, int Rows>
inline void TriangularizeTransposedByPlanFrom(Eigen::Matrix<float, Cols, Rows>* stack_transposed,
                                              const ReflectionPlan<Cols, Rows>& plan) {
  constexpr int kEnd = Start + 4 < Cols ? Start + 4 : Cols;
  for (int k = Start; k < kEnd; ++k) {
    const int n = plan.count(k);
    if (n == 0) continue;
    int rows[Rows];
    for (int m = 0; m < n; ++m) rows[m] = plan.row(k, m);
    ReflectRows<Start>(stack_transposed, k, rows, n);
  }
  if constexpr (kEnd < Cols) TriangularizeTransposedByPlanFrom<kEnd>(stack_transposed, plan);
}

}  // namespace internal

// QR triangularisation of a stack given as its transpose, as
// TriangularizeTransposed, reflecting only the rows that `plan` names; the
// plan must have been built for a structure that covers the stack's
// non-zero entries.
template <int Cols, int Rows>
inline void TriangularizeTransposedByPlan(Eigen::Matrix<float, Cols, Rows>* stack_transposed,
                                          const ReflectionPlan<Cols, Rows>& plan) {
  internal::TriangularizeTransposedByPlanFrom<0>(stack_transposed, plan);
}

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_SQRT_FILTER_TRIANGULARIZATION_H_
