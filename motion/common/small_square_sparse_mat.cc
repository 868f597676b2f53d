#include "motion/common/small_square_sparse_mat.h"

#include "motion/common/logging.h"

namespace motion {
namespace common {

bool SmallSquareSparseMat::AddEntry(int32_t row, int32_t column, float value) {
  if (num_entries_ >= static_cast<uint32_t>(kMaxEntries)) {
    KM_LOG(ERROR) << "FATAL ERROR. Sparse matrix already holds " << kMaxEntries
                  << " entries; entry (" << row << ", " << column << ") dropped.";
    return false;
  }
  if (row < 0 || row >= kSize || column < 0 || column >= kSize) {
    KM_LOG(ERROR) << "FATAL ERROR. Sparse matrix entry (" << row << ", " << column
                  << ") lies outside the " << kSize << "x" << kSize << " matrix.";
    return false;
  }
  entries_[num_entries_++] = {row, column, value};
  return true;
}

void SmallSquareSparseMat::MultiplyTransposedInto(const DenseMatrix& S, DenseMatrix* out) const {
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
    const int n = e.column + 1;
    out->col(e.row).head(n) += e.value * S.col(e.column).head(n);
  }
}

void SwapSquareMatrices(SmallSquareSparseMat::DenseMatrix* a,
                        SmallSquareSparseMat::DenseMatrix* b) {
  a->swap(*b);
}

}  // namespace common
}  // namespace motion
