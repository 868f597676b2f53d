#include "motion/integrator/block_transition.h"

namespace motion {
namespace integrator {
namespace {

// First error-state element of each block and the number of real elements.
constexpr int kStart[BlockMatrix::kBlocks] = {0, 3, 6, 9, 12, 13};
constexpr int kWidth[BlockMatrix::kBlocks] = {3, 3, 3, 3, 1, 3};

}  // namespace

BlockMatrix::BlockMatrix(const Dense& dense) {
  for (int i = 0; i < kBlocks; ++i) {
    for (int j = 0; j < kBlocks; ++j) {
      Block& b = block(i, j);
      b.setZero();
      b.topLeftCorner(kWidth[i], kWidth[j]) = dense.block(kStart[i], kStart[j], kWidth[i], kWidth[j]);
      if (!b.isZero(0.f)) set_has_block(i, j);
    }
  }
}

void BlockMatrix::SetProductUpdate(const BlockMatrix& a, float s, const BlockMatrix& b) {
  mask_ = a.mask_;
  for (int i = 0; i < kBlocks * kBlocks; ++i) {
    if ((mask_ >> i) & 1u) blocks_[i] = a.blocks_[i];
  }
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
  Eigen::Matrix<float, kSize, 3 * kBlocks> padded_out;
  for (int j = 0; j < kBlocks; ++j) {
    auto cols = padded_s.middleCols<3>(3 * j);
    cols.setZero();
    cols.leftCols(kWidth[j]) = S.middleCols(kStart[j], kWidth[j]);
  }
  padded_out = padded_s;
  for (int i = 0; i < kBlocks; ++i) {
    for (int j = 0; j < kBlocks; ++j) {
      if (!has_block(i, j)) continue;
      padded_out.middleCols<3>(3 * i).noalias() +=
          padded_s.middleCols<3>(3 * j) * block(i, j).transpose();
    }
  }
  for (int i = 0; i < kBlocks; ++i) {
    out->middleCols(kStart[i], kWidth[i]) = padded_out.middleCols(3 * i, kWidth[i]);
  }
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
