#include "motion/measurements/verifiers/nis_model_verifier.h"

#include "motion/common/logging.h"

namespace motion {
namespace measurements {

void NisModelVerifier::Update(float nis, float meas_norm) {
  const bool was_valid = valid_;
  last_nis_ = nis;
  if (valid_) {
    if (trigger_outlier_threshold_ < nis) valid_ = false;
  } else if (detrigger_threshold_ > nis) {
    valid_ = true;
  }
  // The length limits run after the hysteresis so that an implausible
  // length overrides a recovery in the same call.
  if (max_meas_norm_ < meas_norm) {
    if (was_valid) {
      KM_LOG(INFO) << "meas_norm > " << max_meas_norm_ << " -- invalidating measurement model";
    }
    valid_ = false;
  }
  if (min_meas_norm_ > meas_norm) {
    if (was_valid) {
      KM_LOG(INFO) << "meas_norm < " << min_meas_norm_ << " -- invalidating measurement model";
    }
    valid_ = false;
  }
}

void NisModelVerifier::Reset() {
  valid_ = true;
  last_nis_ = 0.f;
}

}  // namespace measurements
}  // namespace motion
