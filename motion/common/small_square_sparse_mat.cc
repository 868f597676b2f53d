/*
 * Forms S * M^T from an unordered list of the entries of M. Each entry adds its value times column
 * `column` of S to column `row` of the result, so repeated positions add up. The in-place product
 * first finds which columns can change, builds those aside and then overwrites them.
 */
#include "motion/common/small_square_sparse_mat.h"

#include "motion/common/logging.h"

namespace motion {
namespace common {

void SmallSquareSparseMat::ReportRefusedEntry(int32_t row, int32_t column) const {
  if (num_entries_ >= static_cast<uint32_t>(kMaxEntries)) {
    KM_LOG(ERROR) << "FATAL ERROR. Sparse matrix already holds " << kMaxEntries
                  << " entries; entry (" << row << ", " << column << ") dropped.";
  } else {
    KM_LOG(ERROR) << "FATAL ERROR. Sparse matrix entry (" << row << ", " << column
                  << ") lies outside the " << kSize << "x" << kSize << " matrix.";
  }
}

void SmallSquareSparseMat::MultiplyTransposedInto(const DenseMatrix& S, DenseMatrix* out) const {
  // `out` must not be S itself, which this would clear before it is read.
  out->setZero();
  for (uint32_t k = 0; k < num_entries_; ++k) {
    const Entry& e = entries_[k];
    out->col(e.row) += e.value * S.col(e.column);
  }
}

void SmallSquareSparseMat::MultiplyTransposedIntoUpper(const DenseMatrix& S,
                                                       DenseMatrix* out) const {
  out->setZero();
  for (uint32_t k = 0; k < num_entries_; ++k) {
    const Entry& e = entries_[k];
    float* o = out->col(e.row).data();
    const float* s = S.col(e.column).data();
    // Stops at the source column's diagonal, not the target's: entry (6, 8) fills rows 0 to 8 of
    // column 6, so the result need not be triangular.
    for (int r = 0; r <= e.column; ++r) o[r] += e.value * s[r];
  }
}

void SmallSquareSparseMat::MultiplyTransposedInPlace(DenseMatrix* S, bool is_upper) const {
  // Rows of M holding exactly the entry (i, i, 1).
  int entries_in_row[kSize] = {};
  uint32_t unit_diagonal = 0;
  for (uint32_t k = 0; k < num_entries_; ++k) {
    const Entry& e = entries_[k];
    ++entries_in_row[e.row];
    if (e.row == e.column && e.value == 1.f) unit_diagonal |= 1u << e.row;
  }
  uint32_t changed = 0;
  for (int i = 0; i < kSize; ++i) {
    // An empty row also counts as changed, since its column must become zero, as does a row with
    // (i, i, 1) stored twice, which sums to 2.
    if (!(entries_in_row[i] == 1 && ((unit_diagonal >> i) & 1u))) changed |= 1u << i;
  }
  if (changed == 0) return;
  // New columns from the original S, then written back.
  DenseMatrix result;
  for (int i = 0; i < kSize; ++i) {
    // The other columns of `result` stay uninitialised and are never read.
    if ((changed >> i) & 1u) result.col(i).setZero();
  }
  for (uint32_t k = 0; k < num_entries_; ++k) {
    const Entry& e = entries_[k];
    if (!((changed >> e.row) & 1u)) continue;
    if (is_upper) {
      float* o = result.col(e.row).data();
      const float* s = S->col(e.column).data();
      for (int r = 0; r <= e.column; ++r) o[r] += e.value * s[r];
    } else {
      result.col(e.row) += e.value * S->col(e.column);
    }
  }
  // Copied only after all sums are done: with entries (6, 7) and (7, 6), each new column needs the
  // other's old values.
  for (int i = 0; i < kSize; ++i) {
    if ((changed >> i) & 1u) S->col(i) = result.col(i);
  }
}

void SwapSquareMatrices(SmallSquareSparseMat::DenseMatrix* a,
                        SmallSquareSparseMat::DenseMatrix* b) {
  a->swap(*b);
}

}  // namespace common
}  // namespace motion
