// Error-state Jacobians and transition matrices held as 3x3 blocks with a
// mask of the non-zero ones. The 16 error-state elements are laid out in six
// blocks (position, velocity, attitude, gyroscope bias, inclination padded
// with two zero elements, accelerometer bias), so products of the sparse
// dynamics Jacobians touch only their non-zero blocks.
#ifndef MOTION_DYNAMICS_BLOCK_MATRIX_H_
#define MOTION_DYNAMICS_BLOCK_MATRIX_H_

#include <Eigen/Core>
#include <cstdint>

namespace motion {
namespace dynamics {

class BlockMatrix {
 public:
  static constexpr int kSize = 16;
  static constexpr int kBlocks = 6;
  using Dense = Eigen::Matrix<float, kSize, kSize>;

  BlockMatrix() = default;
  explicit BlockMatrix(const Dense& dense);
  // Copies only the non-zero blocks.
  BlockMatrix(const BlockMatrix& other);
  BlockMatrix& operator=(const BlockMatrix& other);

  // this <- a + s * a * b.
  void SetProductUpdate(const BlockMatrix& a, float s, const BlockMatrix& b);
  // this += s * a.
  void AddScaled(float s, const BlockMatrix& a);
  // this <- s * this.
  void Scale(float s);

  // out <- S + S * this^T for a dense 16x16 S, i.e. S (I + this)^T.
  void ApplyIdentityPlusTransposed(const Dense& S, Dense* out) const;

  Dense ToDense() const;

  // No blocks.
  void Clear() { mask_ = 0; }
  // Block (i, j) of the block layout (i, j < kBlocks; the inclination
  // block 4 is 1 x 1, its top-left element) set to `b`.
  void SetBlock(int i, int j, const Eigen::Matrix3f& b) {
    block(i, j).topRows<3>() = b;
    block(i, j).row(3).setZero();
    set_has_block(i, j);
  }

  bool has_block(int i, int j) const { return (mask_ >> (i * kBlocks + j)) & 1u; }
  // Which blocks are held, bit i * kBlocks + j for block (i, j).
  uint64_t block_mask() const { return mask_; }
  // The columns in which element row `row` may hold a non-zero, as a bit
  // set (bit j for column j).
  uint32_t RowColumns(int row) const;

 private:
  // A 3x3 block held with a fourth, zero row, so that each of its columns
  // is one vector register wide.
  using Block = Eigen::Matrix<float, 4, 3>;
  Block& block(int i, int j) { return blocks_[i * kBlocks + j]; }
  const Block& block(int i, int j) const { return blocks_[i * kBlocks + j]; }
  void set_has_block(int i, int j) { mask_ |= uint64_t{1} << (i * kBlocks + j); }

  Block blocks_[kBlocks * kBlocks];
  uint64_t mask_ = 0;
};

}  // namespace dynamics
}  // namespace motion

#endif  // MOTION_DYNAMICS_BLOCK_MATRIX_H_
