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
  // First error-state element of each block and the number of real elements.
  static constexpr int kStart[kBlocks] = {0, 3, 6, 9, 12, 13};
  static constexpr int kWidth[kBlocks] = {3, 3, 3, 3, 1, 3};
  static constexpr int kInclinationBlock = 4;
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

  // Whether every block lies in the rows and columns [Offset, Offset + Size)
  // and none in the inclination's row or column.
  template <int Offset, int Size>
  bool IsWithin() const {
    return (mask_ & ~BlocksWithin<Offset, Size>()) == 0;
  }
  // The same product on that block for such a matrix and an S that couples
  // no element of the block with one outside it (S's rows outside the block
  // are zero over its columns): out <- S_b (I + this_b)^T, with S_b and
  // this_b the blocks.
  template <int Offset, int Size>
  void ApplyIdentityPlusTransposedOnBlock(const Dense& S,
                                          Eigen::Matrix<float, Size, Size>* out) const {
    *out = S.template block<Size, Size>(Offset, Offset);
    for (uint64_t m = mask_; m != 0; m &= m - 1) {
      const int ij = __builtin_ctzll(m);
      out->template middleCols<3>(kStart[ij / kBlocks] - Offset) +=
          S.template block<Size, 3>(Offset, kStart[ij % kBlocks])
              .lazyProduct(blocks_[ij].template topRows<3>().transpose());
    }
  }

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
  // Block (i, j) as a 3x3 matrix, zero when it is not held.
  Eigen::Matrix3f GetBlock(int i, int j) const {
    if (!has_block(i, j)) return Eigen::Matrix3f::Zero();
    return block(i, j).topRows<3>();
  }
  // The bit of block (i, j) in block_mask().
  static constexpr uint64_t BlockBit(int i, int j) { return uint64_t{1} << (i * kBlocks + j); }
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

  // The blocks (i, j) with both i and j three-wide blocks inside
  // [Offset, Offset + Size).
  template <int Offset, int Size>
  static constexpr uint64_t BlocksWithin() {
    uint64_t mask = 0;
    for (int i = 0; i < kBlocks; ++i) {
      for (int j = 0; j < kBlocks; ++j) {
        const auto inside = [](int b) {
          return b != kInclinationBlock && kStart[b] >= Offset &&
                 kStart[b] + kWidth[b] <= Offset + Size;
        };
        if (inside(i) && inside(j)) mask |= uint64_t{1} << (i * kBlocks + j);
      }
    }
    return mask;
  }

  Block blocks_[kBlocks * kBlocks];
  uint64_t mask_ = 0;
};

}  // namespace dynamics
}  // namespace motion

#endif  // MOTION_DYNAMICS_BLOCK_MATRIX_H_
