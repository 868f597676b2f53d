// The inertial navigation filter's configuration as it runs: the integer
// modes of the configuration message as enums, the completed parameters and
// flags, and the features they switch on, read once at construction.
#ifndef MOTION_ESTIMATOR_FILTER_FILTER_SETTINGS_H_
#define MOTION_ESTIMATOR_FILTER_FILTER_SETTINGS_H_

#include <array>
#include <cstdint>

#include "motion/common/state_blocks.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace estimator {

// A queued update within this of the state time is applied at it.
constexpr int64_t kUpdateWindowNs = 1'000'000;
// Accelerometer and magnetometer samples shorter than this tell no
// direction.
constexpr float kMinVectorNorm = 0.001f;

// `dynamics_model_type`: the state's dynamics. Values other than 2 and 3
// select the simple dynamics.
enum class DynamicsModel : uint8_t {
  kSimple,                // position, velocity and attitude
  kAttitude,              // 2: attitude only, accelerometer update per propagation
  kZeroVelocityAttitude,  // 3: attitude with a zero-velocity update per propagation
};
DynamicsModel DynamicsModelOf(uint32_t dynamics_model_type);

// `update_mode`: 2 enables measurement updates; any other value leaves the
// filter with gyroscope propagation only.
enum class UpdateMode : uint8_t { kPropagationOnly, kMeasurementUpdates };
UpdateMode UpdateModeOf(uint32_t update_mode);

// The update that follows every propagation, by the dynamics model.
enum class PostPropagationUpdate : uint8_t { kNone, kAccelerometer, kZeroVelocity };

// Everything the filter reads from its configuration, fixed at construction.
struct FilterSettings {
  // The configuration's `dynamics_model_type` as given (default 1), and
  // the dynamics it selects.
  uint32_t dynamics_model_type = 1;
  DynamicsModel dynamics = DynamicsModel::kSimple;
  UpdateMode update_mode = UpdateMode::kPropagationOnly;
  PostPropagationUpdate post_propagation_update = PostPropagationUpdate::kNone;
  // The convergence type the magnetometer convergence check registers for
  // (FilterMetrics' kConvergence*); 0 without measurement updates.
  uint32_t convergence_type = 0;
  // Which sensors are fused (with measurement updates on): all, except that
  // the attitude-only dynamics take no position or velocity fix.
  bool wifi_updates = true;
  bool velocity_updates = true;
  bool position_updates = true;
  // A magnetometer sample older than the state is applied at the state
  // time instead of being dropped (default false).
  bool retime_late_mag = false;
  // Seconds the published attitude is carried ahead of the state; 0 (the
  // default) publishes the state.
  double pose_lead_s = 0.0;
  // Seconds the magnetometer lags the gyroscope; 0 (default) is none.
  double mag_delay_s = 0.0;
  // Seconds between propagations of the factor, and between the paced
  // updates; 0 (default) propagates and updates on every sample.
  double multi_rate_interval_s = 0.0;

  // Last, as they are large: the filter parameters, completed from the
  // built-in default, with every measurement standard deviation positive
  // and finite, and the flags.
  proto::FilterParameters parameters = {};
  proto::FilterFlags flags = {};

  bool measurement_updates_enabled() const {
    return update_mode == UpdateMode::kMeasurementUpdates;
  }
};

// The settings of `config` completed from the built-in default (nullptr:
// the default), logging what was missing or unusable.
FilterSettings MakeFilterSettings(const proto::InertialNavigationFilterConfiguration* config);

// The sixteen per-element values of a state vector parameter message, in
// error-state order.
std::array<double, common::error_block::kSize> StateVectorValues(
    const proto::StateVectorParameters& p);

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_FILTER_FILTER_SETTINGS_H_
