#include "motion/dynamics/block_matrix.h"

namespace motion {
namespace dynamics {
namespace {

constexpr const int* kStart = BlockMatrix::kStart;
constexpr const int* kWidth = BlockMatrix::kWidth;

// The 16x16 matrix with two zero rows and columns after the inclination, so
// that every block is a fixed 3x3 block.
using Padded = Eigen::Matrix<float, 3 * BlockMatrix::kBlocks, 3 * BlockMatrix::kBlocks>;

Padded Pad(const BlockMatrix::Dense& d) {
  Padded p;
  p.topLeftCorner<13, 13>() = d.topLeftCorner<13, 13>();
  p.block<13, 2>(0, 13).setZero();
  p.block<13, 3>(0, 15) = d.block<13, 3>(0, 13);
  p.block<2, 18>(13, 0).setZero();
  p.block<3, 13>(15, 0) = d.block<3, 13>(13, 0);
  p.block<3, 2>(15, 13).setZero();
  p.block<3, 3>(15, 15) = d.block<3, 3>(13, 13);
  return p;
}

// Index of the lowest set bit of a non-zero mask.
inline int LowestBit(uint64_t mask) { return __builtin_ctzll(mask); }

constexpr uint64_t kRowOfBlocks = (uint64_t{1} << BlockMatrix::kBlocks) - 1;

}  // namespace

BlockMatrix::BlockMatrix(const Dense& dense) {
  if (dense.row(12).isZero(0.f) && dense.col(12).isZero(0.f)) {
    // The usual case: the inclination neither drives nor is driven, and
    // every other block is read straight from the dense matrix. A block is
    // non-zero when the sum of magnitudes over its rows of the three columns
    // is (a NaN counts as non-zero).
    for (int j = 0; j < kBlocks; ++j) {
      if (j == 4) continue;
      const int c = kStart[j];
      const Eigen::Matrix<float, kSize, 1> magnitude =
          dense.col(c).cwiseAbs() + dense.col(c + 1).cwiseAbs() + dense.col(c + 2).cwiseAbs();
      for (int i = 0; i < kBlocks; ++i) {
        if (i == 4 || magnitude.segment<3>(kStart[i]).sum() == 0.f) continue;
        Block& b = block(i, j);
        b.topRows<3>() = dense.block<3, 3>(kStart[i], c);
        b.row(3).setZero();
        set_has_block(i, j);
      }
    }
    return;
  }
  const Padded p = Pad(dense);
  for (int i = 0; i < kBlocks; ++i) {
    for (int j = 0; j < kBlocks; ++j) {
      const auto b = p.block<3, 3>(3 * i, 3 * j);
      if (!(b.array() != 0.f).any()) continue;
      block(i, j).topRows<3>() = b;
      block(i, j).row(3).setZero();
      set_has_block(i, j);
    }
  }
}

BlockMatrix::BlockMatrix(const BlockMatrix& other) { *this = other; }

BlockMatrix& BlockMatrix::operator=(const BlockMatrix& other) {
  mask_ = other.mask_;
  for (uint64_t m = mask_; m != 0; m &= m - 1) {
    const int i = LowestBit(m);
    blocks_[i] = other.blocks_[i];
  }
  return *this;
}

void BlockMatrix::SetProductUpdate(const BlockMatrix& a, float s, const BlockMatrix& b) {
  *this = a;
  for (uint64_t m = a.mask_; m != 0; m &= m - 1) {
    const int ik = LowestBit(m);
    const int i = ik / kBlocks;
    const int k = ik % kBlocks;
    const Block sa = s * a.blocks_[ik];
    for (uint64_t row = (b.mask_ >> (k * kBlocks)) & kRowOfBlocks; row != 0; row &= row - 1) {
      const int j = LowestBit(row);
      const int ij = i * kBlocks + j;
      const Block product = sa.lazyProduct(b.blocks_[k * kBlocks + j].topRows<3>());
      if ((mask_ >> ij) & 1u) {
        blocks_[ij] += product;
      } else {
        blocks_[ij] = product;
        mask_ |= uint64_t{1} << ij;
      }
    }
  }
}

void BlockMatrix::AddScaled(float s, const BlockMatrix& a) {
  for (uint64_t m = a.mask_; m != 0; m &= m - 1) {
    const int i = LowestBit(m);
    if ((mask_ >> i) & 1u) {
      blocks_[i] += s * a.blocks_[i];
    } else {
      blocks_[i] = s * a.blocks_[i];
      mask_ |= uint64_t{1} << i;
    }
  }
}

void BlockMatrix::Scale(float s) {
  for (uint64_t m = mask_; m != 0; m &= m - 1) blocks_[LowestBit(m)] *= s;
}

void BlockMatrix::ApplyIdentityPlusTransposed(const Dense& S, Dense* out) const {
  if (IsWithin<0, kSize>()) {
    // Every block is a real 3x3 block of columns of S.
    ApplyIdentityPlusTransposedOnBlock<0, kSize>(S, out);
    return;
  }
  // Column block i of S M^T is the sum over j of (columns of block j of S)
  // times M(i, j)^T; the padding columns of S are zero.
  Eigen::Matrix<float, kSize, 3 * kBlocks> padded_s;
  padded_s.leftCols<13>() = S.leftCols<13>();
  padded_s.middleCols<2>(13).setZero();
  padded_s.rightCols<3>() = S.rightCols<3>();
  Eigen::Matrix<float, kSize, 3 * kBlocks> padded_out = padded_s;
  for (uint64_t m = mask_; m != 0; m &= m - 1) {
    const int ij = LowestBit(m);
    padded_out.middleCols<3>(3 * (ij / kBlocks)) +=
        padded_s.middleCols<3>(3 * (ij % kBlocks)).lazyProduct(blocks_[ij].topRows<3>().transpose());
  }
  out->leftCols<13>() = padded_out.leftCols<13>();
  out->rightCols<3>() = padded_out.rightCols<3>();
}

uint32_t BlockMatrix::RowColumns(int row) const {
  const int i = row < 12 ? row / 3 : row == 12 ? 4 : 5;
  uint32_t columns = 0;
  for (uint64_t m = (mask_ >> (i * kBlocks)) & kRowOfBlocks; m != 0; m &= m - 1) {
    const int j = LowestBit(m);
    columns |= ((uint32_t{1} << kWidth[j]) - 1u) << kStart[j];
  }
  return columns;
}

BlockMatrix::Dense BlockMatrix::ToDense() const {
  Dense dense = Dense::Zero();
  for (int i = 0; i < kBlocks; ++i) {
    for (int j = 0; j < kBlocks; ++j) {
      if (has_block(i, j)) {
        dense.block(kStart[i], kStart[j], kWidth[i], kWidth[j]) =
            block(i, j).topLeftCorner(kWidth[i], kWidth[j]);
      }
    }
  }
  return dense;
}

}  // namespace dynamics
}  // namespace motion
