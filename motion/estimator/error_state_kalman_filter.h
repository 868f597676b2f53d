// One measurement update of the error-state Kalman filter: gain, NIS and
// acceptance, square-root Joseph update of the factor and error injection.
#ifndef MOTION_ESTIMATOR_ERROR_STATE_KALMAN_FILTER_H_
#define MOTION_ESTIMATOR_ERROR_STATE_KALMAN_FILTER_H_

#include "motion/common/filter_measurement.h"
#include "motion/common/sensor_pose_state.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/measurements/gain_modifier.h"
#include "motion/measurements/three_axis_measurement_model.h"
#include "motion/measurements/verifiers/nis_model_verifier.h"

namespace motion {
namespace estimator {

// Corrects `pose` with `measurement` as explained by `model`. The verifier
// (optional) judges the measurement by its NIS; the gain modifier (optional)
// may change the gain, and without one an invalid measurement gets a zero
// gain. The debug logger (optional) receives the update's matrices under the
// model's name. Returns true whenever the update ran, also for an invalid
// measurement; false when `pose` is missing, and false with `pose` unchanged
// when the innovation covariance has no Cholesky factor (no gain exists).
// `active_states` names the error states that the filter's dynamics move:
// while the factor keeps them apart from the others and the model's
// Jacobian touches only them, the update works on their block of the
// factor alone (same result, less work). `updated_states` (optional)
// receives the block the update worked on: the state and the factor's
// entries outside its rows and columns were left as they were.
bool ApplyMeasurementUpdate(const common::FilterMeasurement& measurement,
                            const measurements::ThreeAxisSensorPoseMeasurementModelInterface& model,
                            const measurements::gain_modifiers::GainModifier* gain_modifier,
                            measurements::NisModelVerifier* verifier, common::PoseState* pose,
                            debug::DebugMatrixLoggerInterface* debug_logger,
                            const common::ErrorStateRange& active_states = {},
                            common::ErrorStateRange* updated_states = nullptr);

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_ERROR_STATE_KALMAN_FILTER_H_
