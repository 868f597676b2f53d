// Judges a measurement model by its normalised innovation squared (NIS),
// with hysteresis, and by the length of the measured vector.
#ifndef MOTION_MEASUREMENTS_VERIFIERS_NIS_MODEL_VERIFIER_H_
#define MOTION_MEASUREMENTS_VERIFIERS_NIS_MODEL_VERIFIER_H_

#include <cfloat>

namespace motion {
namespace measurements {

class NisModelVerifier {
 public:
  // A valid model turns invalid when the NIS exceeds this value.
  static constexpr float kDefaultTriggerThreshold = 25.90175f;
  // An invalid model turns valid again when the NIS drops below this value
  // (0.95 quantile of the chi-square distribution with 3 degrees of freedom).
  static constexpr float kDefaultDetriggerThreshold = 7.8147278f;

  NisModelVerifier() = default;

  // Feeds the NIS of one measurement and the length of its measured vector.
  // NIS values between the two thresholds keep the current state; a length
  // outside [min_meas_norm, max_meas_norm] invalidates the model regardless
  // of the NIS.
  void Update(float nis, float meas_norm);

  // True while the model is valid or validity is forced.
  bool IsValid() const { return valid_ || force_valid_; }

  // Back to valid with no NIS seen; `force_valid` is kept.
  void Reset();

  void set_max_meas_norm(float norm) { max_meas_norm_ = norm; }
  void set_min_meas_norm(float norm) { min_meas_norm_ = norm; }
  void set_force_valid(bool force) { force_valid_ = force; }

  float max_meas_norm() const { return max_meas_norm_; }
  float min_meas_norm() const { return min_meas_norm_; }
  bool force_valid() const { return force_valid_; }
  // The hysteresis state alone, without `force_valid`.
  bool valid() const { return valid_; }
  float last_nis() const { return last_nis_; }

 private:
  float trigger_outlier_threshold_ = kDefaultTriggerThreshold;
  float detrigger_threshold_ = kDefaultDetriggerThreshold;
  float max_meas_norm_ = FLT_MAX;
  float min_meas_norm_ = 0.f;
  bool valid_ = true;
  bool force_valid_ = false;
  float last_nis_ = 0.f;
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_VERIFIERS_NIS_MODEL_VERIFIER_H_
