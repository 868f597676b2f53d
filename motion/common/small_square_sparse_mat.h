// A 16x16 float matrix with at most 22 stored entries, used to apply the
// error-reset Jacobian to the covariance factor.
#ifndef MOTION_COMMON_SMALL_SQUARE_SPARSE_MAT_H_
#define MOTION_COMMON_SMALL_SQUARE_SPARSE_MAT_H_

#include <Eigen/Core>
#include <cstdint>

namespace motion {
namespace common {

class SmallSquareSparseMat {
 public:
  static constexpr int kSize = 16;
  static constexpr int kMaxEntries = 22;
  using DenseMatrix = Eigen::Matrix<float, kSize, kSize>;

  struct Entry {
    int32_t row;
    int32_t column;
    float value;
  };

  // Stores M(row, column) = value. Refused (logged, false) when the matrix
  // is full or an index lies outside 0 ... 15.
  bool AddEntry(int32_t row, int32_t column, float value) {
    if (num_entries_ >= static_cast<uint32_t>(kMaxEntries) || row < 0 || row >= kSize ||
        column < 0 || column >= kSize) {
      ReportRefusedEntry(row, column);
      return false;
    }
    entries_[num_entries_++] = {row, column, value};
    return true;
  }

  // out <- S * M^T for a general S.
  void MultiplyTransposedInto(const DenseMatrix& S, DenseMatrix* out) const;
  // out <- S * M^T for an upper-triangular S; the zeros below its diagonal
  // are not read.
  void MultiplyTransposedIntoUpper(const DenseMatrix& S, DenseMatrix* out) const;
  // S <- S * M^T in place, as one of the two products above (`is_upper`
  // selects which). Columns of S whose row of M is exactly the identity row
  // are not touched, so a matrix that differs from the identity in a few
  // rows costs only those columns.
  void MultiplyTransposedInPlace(DenseMatrix* S, bool is_upper) const;

  uint32_t num_entries() const { return num_entries_; }
  const Entry& entry(uint32_t i) const { return entries_[i]; }

 private:
  void ReportRefusedEntry(int32_t row, int32_t column) const;

  Entry entries_[kMaxEntries];
  uint32_t num_entries_ = 0;
};

// Exchanges the contents of two 16x16 matrices element by element.
void SwapSquareMatrices(SmallSquareSparseMat::DenseMatrix* a, SmallSquareSparseMat::DenseMatrix* b);

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_SMALL_SQUARE_SPARSE_MAT_H_
