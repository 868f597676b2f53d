#include "motion/estimator/error_state_kalman_filter.h"

#include <cstdio>
#include <limits>

#include "motion/common/logging.h"
#include "motion/common/sqrt_extended_kalman_filter.h"

namespace motion {
namespace estimator {
namespace {

// Debug entry names are the model name followed by a suffix.
class EntryName {
 public:
  EntryName(const char* model_name, const char* suffix) {
    std::snprintf(buffer_, sizeof(buffer_), "%s%s", model_name, suffix);
  }
  const char* c_str() const { return buffer_; }

 private:
  char buffer_[1024];
};

void LogFloat(debug::DebugMatrixLoggerInterface* logger, const char* name, const char* suffix,
              int64_t t, const float* data, int rows, int cols) {
  logger->LogFloatMatrix(EntryName(name, suffix).c_str(), t, data, rows, cols, true);
}

// The covariance update for the gain as computed (see UpdateWithJacobian),
// followed for a triangular factor by the rank-3 addition of `added` when
// given. A triangular factor changes only in the block's rows up to the
// Jacobian's last column (`columns`), the addition aside.
template <int Offset, int Size>
[[gnu::always_inline]] inline void UpdateFactorWithComputedGain(const common::SqrtGainTerms& terms,
                                                                const Eigen::Vector3f& r,
                                                                uint32_t columns,
                                                                const common::Gain3* added,
                                                                common::PoseState* pose) {
  if (pose->sqrt_covariance_is_upper) {
    common::WithRowsReached<Size>(common::RowsReached<Offset, Size>(columns), [&](auto rows) {
      common::UpdateUpperSqrtCovarianceWithOptimalGain<Offset, Size, decltype(rows)::value>(
          terms, r, &pose->sqrt_covariance, added);
    });
  } else {
    common::UpdateSqrtCovarianceWithOptimalGain(terms, r, &pose->sqrt_covariance,
                                                &pose->sqrt_covariance_is_upper);
  }
}

// The update from the gain on, on the block [Offset, Offset + Size) of an
// upper-triangular factor that the block splits from the rest and a
// Jacobian confined to it, or on the whole state. False when no gain
// exists.
template <int Offset, int Size>
bool UpdateWithJacobian(const common::FilterMeasurement& measurement,
                        const measurements::ThreeAxisSensorPoseMeasurementModelInterface& model,
                        const measurements::gain_modifiers::GainModifier* gain_modifier,
                        measurements::NisModelVerifier* verifier, common::PoseState* pose,
                        debug::DebugMatrixLoggerInterface* debug_logger,
                        const measurements::MeasurementJacobian& H,
                        const Eigen::Vector3f& innovation, const Eigen::Vector3f& predicted,
                        const Eigen::Vector3f& true_measurement) {
  const Eigen::Vector3f r = measurement.covariance.diagonal();
  // The NIS needs its own factor only when its variances differ from the
  // update's; without a verifier it is not needed at all.
  const bool own_nis_factor = verifier != nullptr && measurement.use_nis_covariance;
  const Eigen::Vector3f r_nis =
      own_nis_factor ? Eigen::Vector3f(measurement.nis_covariance.diagonal()) : r;

  measurements::NisFactor nis_factor;
  nis_factor.is_upper_factor = true;
  common::SqrtGainTerms terms;
  const uint32_t columns = model.JacobianColumns();
  if (!common::ComputeSqrtGainTerms<Offset, Size>(pose->sqrt_covariance, H, columns,
                                                  r, r_nis, &terms,
                                                  own_nis_factor ? &nis_factor.matrix : nullptr,
                                                  pose->sqrt_covariance_is_upper)) {
    KM_LOG(WARNING) << model.GetName() << " update at " << measurement.timestamp_ns
                    << " skipped: its innovation covariance is not positive definite.";
    return false;
  }
  const char* name = model.GetName();
  const int64_t t = measurement.timestamp_ns;

  bool valid = true;
  if (verifier != nullptr) {
    if (!own_nis_factor) nis_factor.matrix = terms.U;
    double nis = std::numeric_limits<double>::infinity();
    model.ComputeNis(*pose, innovation, nis_factor, &nis);
    verifier->Update(static_cast<float>(nis), measurement.norm);
    valid = verifier->IsValid();
    if (debug_logger != nullptr) {
      debug_logger->LogDoubleMatrix(EntryName(name, "_nis").c_str(), t, &nis, 1, 1, false);
    }
  }

  // Square-root Joseph form. For the gain as computed it reduces to
  // P - K Z K^T (a triangle-only update that keeps a triangular factor
  // triangular, or a rank-3 change of any other factor), and a zero gain
  // leaves the covariance as it is. For any other gain K, with K0 the
  // computed one, it equals P - K0 Z K0^T + (K - K0) Z (K - K0)^T, which a
  // triangular factor takes as the update above followed by a rank-3
  // addition; any other factor goes through the triangularisation of the
  // full form, the only case that forms the gain itself: otherwise the
  // state moves by K innovation taken from the terms directly.
  // The modifier keeps some rows of the gain and zeroes the others. With a
  // triangular factor the change is the rank-3 addition of the rows it
  // drops, and the state moves by the kept rows of K innovation; keeping
  // every row is the case without any addition, for any factor.
  constexpr uint32_t kBlockRows = ((uint32_t{1} << Size) - 1u) << Offset;
  const uint32_t kept =
      gain_modifier == nullptr ? kBlockRows : gain_modifier->KeptRows(valid) & kBlockRows;
  const uint32_t dropped = ~kept & kBlockRows;
  Eigen::Matrix<float, common::kErrorStateSize, 1> dx_float =
      Eigen::Matrix<float, common::kErrorStateSize, 1>::Zero();
  if (gain_modifier == nullptr && !valid) {
    // No modifier: an invalid measurement changes nothing.
  } else if (dropped == 0 || (kept != 0 && pose->sqrt_covariance_is_upper)) {
    dx_float = common::GainTimes<Offset, Size>(pose->sqrt_covariance, terms, innovation,
                                                 pose->sqrt_covariance_is_upper);
    for (int i = Offset; i < Offset + Size; ++i) {
      if ((dropped >> i & 1u) != 0) dx_float[i] = 0.f;
    }
    // Two calls, so that the usual one, without an addition, is compiled
    // without it.
    if (dropped == 0) {
      UpdateFactorWithComputedGain<Offset, Size>(terms, r, columns, nullptr, pose);
    } else {
      const common::Gain3 V =
          common::DroppedGainRowsChange<Offset, Size>(pose->sqrt_covariance, terms, dropped, true);
      UpdateFactorWithComputedGain<Offset, Size>(terms, r, columns, V.isZero(0.f) ? nullptr : &V,
                                                 pose);
    }
  } else if (kept != 0) {
    measurements::MeasurementGain K = common::GainFromTerms<Offset, Size>(pose->sqrt_covariance, terms);
    gain_modifier->ModifyGain(valid, &K);
    common::UpdateSqrtCovariance(K, H, r, &pose->sqrt_covariance, &pose->sqrt_covariance_is_upper);
    dx_float = K * innovation;
  }
  const Eigen::Matrix<double, common::kErrorStateSize, 1> dx = dx_float.cast<double>();
  pose->error_state = dx;
  // On a block the factor is upper triangular and split around it.
  common::InjectErrorState<Offset>(pose);

  if (debug_logger != nullptr) {
    LogFloat(debug_logger, name, "_orig_meas", t, measurement.value.data(), 3, 1);
    LogFloat(debug_logger, name, "_true_meas", t, true_measurement.data(), 3, 1);
    LogFloat(debug_logger, name, "_pred_meas", t, predicted.data(), 3, 1);
    LogFloat(debug_logger, name, "_innov", t, innovation.data(), 3, 1);
    LogFloat(debug_logger, name, "_meas_cov", t, measurement.covariance.data(), 3, 3);
    debug_logger->LogDoubleMatrix(EntryName(name, "_dx").c_str(), t, dx.data(),
                                  common::kErrorStateSize, 1, true);
    const int32_t valid_flag = valid ? 1 : 0;
    debug_logger->LogIntMatrix(EntryName(name, "_valid").c_str(), t, &valid_flag, 1, 1, false);
  }
  return true;
}

}  // namespace

bool ApplyMeasurementUpdate(const common::FilterMeasurement& measurement,
                            const measurements::ThreeAxisSensorPoseMeasurementModelInterface& model,
                            const measurements::gain_modifiers::GainModifier* gain_modifier,
                            measurements::NisModelVerifier* verifier, common::PoseState* pose,
                            debug::DebugMatrixLoggerInterface* debug_logger,
                            const common::ErrorStateRange& active_states,
                            common::ErrorStateRange* updated_states) {
  if (pose == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ApplyMeasurementUpdate called without a pose.";
    return false;
  }
  measurements::MeasurementJacobian H;
  Eigen::Vector3f innovation, predicted, true_measurement;
  model.ComputeJacobianAndInnovation(*pose, measurement, &H, &innovation, &predicted,
                                     &true_measurement);
  // The active block when the factor and the Jacobian allow it, else the
  // whole state.
  const bool on_block = common::WithErrorStateBlock(active_states, [&](auto offset, auto size) {
    constexpr int kOffset = decltype(offset)::value;
    constexpr int kSize = decltype(size)::value;
    if constexpr (kSize == common::kErrorStateSize) {
      return false;
    } else {
      return pose->sqrt_covariance_is_upper && common::JacobianIsWithin<kOffset, kSize>(H) &&
             common::FactorIsSplitAround<kOffset, kSize>(pose->sqrt_covariance);
    }
  });
  const common::ErrorStateRange range = on_block ? active_states : common::ErrorStateRange();
  if (updated_states != nullptr) *updated_states = range;
  return common::WithErrorStateBlock(range, [&](auto offset, auto size) {
    return UpdateWithJacobian<decltype(offset)::value, decltype(size)::value>(
        measurement, model, gain_modifier, verifier, pose, debug_logger, H, innovation, predicted,
        true_measurement);
  });
}

}  // namespace estimator
}  // namespace motion
