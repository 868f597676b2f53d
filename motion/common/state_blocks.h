// The blocks of the pose state named by their first index and size, for
// code that takes a block as a whole (a segment, a diagonal run, a factor
// block) instead of spelling `kAttitude + 3` or a literal 16.
#ifndef MOTION_COMMON_STATE_BLOCKS_H_
#define MOTION_COMMON_STATE_BLOCKS_H_

#include <Eigen/Geometry>

#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace common {

// A contiguous run [index, index + size) of a state or error-state vector.
struct StateBlock {
  int index;
  int size;
  constexpr int end() const { return index + size; }
};

// Blocks of the nominal state (state_index).
namespace state_block {
constexpr StateBlock kPosition{state_index::kPosition, 3};
constexpr StateBlock kVelocity{state_index::kVelocity, 3};
// Quaternion x, y, z, w; the components at the offsets below.
constexpr StateBlock kAttitude{state_index::kAttitude, 4};
constexpr StateBlock kGyroBias{state_index::kGyroBias, 3};
constexpr StateBlock kMagInclination{state_index::kMagInclination, 1};
constexpr StateBlock kAccelBias{state_index::kAccelBias, 3};
constexpr int kSize = state_index::kStateSize;
static_assert(kAccelBias.end() == kSize, "the blocks cover the state");
// Components of kAttitude, from its index.
constexpr int kQx = 0, kQy = 1, kQz = 2, kQw = 3;
}  // namespace state_block

// Blocks of the error state (error_index), the rows and columns of the
// covariance and its factor.
namespace error_block {
constexpr StateBlock kPosition{error_index::kPosition, 3};
constexpr StateBlock kVelocity{error_index::kVelocity, 3};
// A small-angle rotation in the body frame.
constexpr StateBlock kAttitude{error_index::kAttitude, 3};
constexpr StateBlock kGyroBias{error_index::kGyroBias, 3};
constexpr StateBlock kMagInclination{error_index::kMagInclination, 1};
constexpr StateBlock kAccelBias{error_index::kAccelBias, 3};
constexpr int kSize = error_index::kErrorStateSize;
static_assert(kAccelBias.end() == kSize, "the blocks cover the error state");
}  // namespace error_block

// The covariance of the error state, as the filter reads and writes it.
using ErrorCovarianceD = Eigen::Matrix<double, error_block::kSize, error_block::kSize>;

// The square block over `kBlock` (an error_block constant) of a
// covariance: CovarianceBlock<error_block::kAttitude>(p).
template <const StateBlock& kBlock, typename Matrix>
auto CovarianceBlock(Matrix& p) {
  return p.template block<kBlock.size, kBlock.size>(kBlock.index, kBlock.index);
}

// The state's attitude as a quaternion (Eigen stores it x, y, z, w as the
// state does).
inline Eigen::Quaterniond AttitudeOf(const PoseState::StateVector& state) {
  constexpr int a = state_block::kAttitude.index;
  return Eigen::Quaterniond(state[a + state_block::kQw], state[a + state_block::kQx],
                            state[a + state_block::kQy], state[a + state_block::kQz]);
}

// The state's attitude block, writable.
inline auto AttitudeBlock(PoseState::StateVector& state) {
  return state.segment<state_block::kAttitude.size>(state_block::kAttitude.index);
}
inline auto AttitudeBlock(const PoseState::StateVector& state) {
  return state.segment<state_block::kAttitude.size>(state_block::kAttitude.index);
}

// The state's gyroscope bias block.
inline auto GyroBiasBlock(PoseState::StateVector& state) {
  return state.segment<state_block::kGyroBias.size>(state_block::kGyroBias.index);
}
inline auto GyroBiasBlock(const PoseState::StateVector& state) {
  return state.segment<state_block::kGyroBias.size>(state_block::kGyroBias.index);
}

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_STATE_BLOCKS_H_
