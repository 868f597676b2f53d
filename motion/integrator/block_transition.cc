#include "motion/integrator/block_transition.h"

namespace motion {
namespace integrator {
namespace {

// First error-state element of each block and the number of real elements.
constexpr int kStart[BlockMatrix::kBlocks] = {0, 3, 6, 9, 12, 13};
constexpr int kWidth[BlockMatrix::kBlocks] = {3, 3, 3, 3, 1, 3};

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

}  // namespace

BlockMatrix::BlockMatrix(const Dense& dense) {
  const Padded p = Pad(dense);
  for (int i = 0; i < kBlocks; ++i) {
    for (int j = 0; j < kBlocks; ++j) {
      const auto b = p.block<3, 3>(3 * i, 3 * j);
      if (b.isZero(0.f)) continue;
      block(i, j) = b;
      set_has_block(i, j);
    }
  }
}

BlockMatrix::BlockMatrix(const BlockMatrix& other) { *this = other; }

BlockMatrix& BlockMatrix::operator=(const BlockMatrix& other) {
  mask_ = other.mask_;
  for (int i = 0; i < kBlocks * kBlocks; ++i) {
    if ((mask_ >> i) & 1u) blocks_[i] = other.blocks_[i];
  }
  return *this;
}

void BlockMatrix::SetProductUpdate(const BlockMatrix& a, float s, const BlockMatrix& b) {
  *this = a;
  for (int i = 0; i < kBlocks; ++i) {
    for (int k = 0; k < kBlocks; ++k) {
      if (!a.has_block(i, k)) continue;
      const Block sa = s * a.block(i, k);
      for (int j = 0; j < kBlocks; ++j) {
        if (!b.has_block(k, j)) continue;
        if (!has_block(i, j)) {
          block(i, j).setZero();
          set_has_block(i, j);
        }
        block(i, j).noalias() += sa * b.block(k, j);
      }
    }
  }
}

void BlockMatrix::AddScaled(float s, const BlockMatrix& a) {
  for (int i = 0; i < kBlocks * kBlocks; ++i) {
    if (!((a.mask_ >> i) & 1u)) continue;
    if ((mask_ >> i) & 1u) {
      blocks_[i] += s * a.blocks_[i];
    } else {
      blocks_[i] = s * a.blocks_[i];
      mask_ |= uint64_t{1} << i;
    }
  }
}

void BlockMatrix::Scale(float s) {
  for (int i = 0; i < kBlocks * kBlocks; ++i) {
    if ((mask_ >> i) & 1u) blocks_[i] *= s;
  }
}

void BlockMatrix::ApplyIdentityPlusTransposed(const Dense& S, Dense* out) const {
  // Column block i of S M^T is the sum over j of (columns of block j of S)
  // times M(i, j)^T; the padding columns of S are zero.
  Eigen::Matrix<float, kSize, 3 * kBlocks> padded_s;
  padded_s.leftCols<13>() = S.leftCols<13>();
  padded_s.middleCols<2>(13).setZero();
  padded_s.rightCols<3>() = S.rightCols<3>();
  Eigen::Matrix<float, kSize, 3 * kBlocks> padded_out = padded_s;
  for (int i = 0; i < kBlocks; ++i) {
    for (int j = 0; j < kBlocks; ++j) {
      if (!has_block(i, j)) continue;
      padded_out.middleCols<3>(3 * i) +=
          padded_s.middleCols<3>(3 * j).lazyProduct(block(i, j).transpose());
    }
  }
  out->leftCols<13>() = padded_out.leftCols<13>();
  out->rightCols<3>() = padded_out.rightCols<3>();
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

}  // namespace integrator
}  // namespace motion
