/*
 * Watches how the determinant of a diagonal block of the error covariance settles over successive
 * updates. The constructor picks the block and sizes the work matrices, Initialize clears the
 * state and stores the first determinant, and Update appends one more, averages the relative
 * changes over the stored history and declares convergence. Initialize has to succeed before the
 * first Update: the average needs an earlier value to compare with, and the time to convergence is
 * counted from the timestamp Initialize stored.
 */
#include "motion/estimator/filter_metrics/filter_convergence_metric.h"

#include <cmath>
#include <cstdio>

#include "motion/common/logging.h"
#include "motion/common/math_utilities.h"

namespace motion {
namespace estimator {
namespace {

constexpr double kRowScaleEpsilon = 1e-12;

proto::ConvergenceMetricConfiguration DefaultConfiguration() {
  proto::ConvergenceMetricConfiguration c = {};
  c.has_convergence_type = true;
  c.convergence_type = kConvergenceFullState;
  c.has_window_length = true;
  c.window_length = 10;
  c.has_threshold_percent = true;
  c.threshold_percent = 1.0;
  return c;
}

}  // namespace

FilterConvergenceMetric::FilterConvergenceMetric(
    const proto::ConvergenceMetricConfiguration* configuration,
    debug::DebugMatrixLoggerInterface* debug_logger)
    : configuration_(configuration != nullptr ? *configuration : DefaultConfiguration()),
      debug_logger_(debug_logger) {
  switch (configuration_.convergence_type) {
    case kConvergenceFullState:
      name_ = "full_state";
      start_index_ = 0;
      end_index_ = 15;
      break;
    case kConvergenceAttitudeStates:
      name_ = "attitude_states";
      start_index_ = 6;
      end_index_ = 12;
      break;
    case kConvergenceAttitudeError:
      name_ = "attitude_error";
      start_index_ = 6;
      end_index_ = 8;
      break;
    case kConvergenceGyroBiasError:
      name_ = "gyro_bias_error";
      start_index_ = 9;
      end_index_ = 11;
      break;
    default:
      KM_LOG(WARNING) << "Convergence metric type is not specified. The convergence metric will "
                         "default to computing the full state covariance convergence as default.";
      // The empty name leaves the logged matrices with the bare suffix, such as "_genvar".
      name_.clear();
      start_index_ = 0;
      end_index_ = 15;
      break;
  }
  // Both indices are inclusive, hence the + 1: the attitude error block from 6 to 8 has 3 rows.
  const int m = end_index_ - start_index_ + 1;
  block_.resize(m, m);
  scaled_.resize(m, m);
  row_scale_.resize(m, 1);
  lu_ = Eigen::PartialPivLU<Eigen::MatrixXd>(m);
  Reset();
}

void FilterConvergenceMetric::Reset() {
  converged_ = false;
  genvar_history_.clear();
  convergence_timestamp_ns_ = -1;
  time_to_convergence_ns_ = -1;
  initialization_timestamp_ns_ = -1;
}

bool FilterConvergenceMetric::GeneralizedVariance(const ErrorCovarianceD& P, double* genvar) {
  const int m = end_index_ - start_index_ + 1;
  block_ = P.block(start_index_, start_index_, m, m);
  if (!common::ScaleMatrixRows(block_, kRowScaleEpsilon, &scaled_, &row_scale_)) return false;
  // Scaling a row by a factor scales the determinant by the same factor, so dividing by the
  // product of the row factors turns the determinant of the scaled matrix back into that of the
  // block.
  lu_.compute(scaled_);
  *genvar = lu_.determinant() / row_scale_.prod();
  return true;
}

void FilterConvergenceMetric::LogValue(const char* suffix, int64_t timestamp_ns, double value) {
  if (debug_logger_ == nullptr) return;
  char name[1024];
  std::snprintf(name, sizeof(name), "%s%s", name_.c_str(), suffix);
  debug_logger_->LogDoubleMatrix(name, timestamp_ns, &value, 1, 1, false);
}

bool FilterConvergenceMetric::Initialize(const ErrorCovarianceD& P, int64_t timestamp_ns) {
  Reset();
  double genvar = 0.0;
  // Reset has already run, so a failure here leaves an empty history and no initialization time;
  // the earlier run is not restored.
  if (!GeneralizedVariance(P, &genvar)) return false;
  genvar_history_.push_back(genvar);
  initialization_timestamp_ns_ = timestamp_ns;
  LogValue("_genvar", timestamp_ns, genvar);
  return true;
}

bool FilterConvergenceMetric::Update(const ErrorCovarianceD& P, int64_t timestamp_ns) {
  double genvar = 0.0;
  // Returning before the push keeps the history and the convergence state as they were.
  if (!GeneralizedVariance(P, &genvar)) return false;
  genvar_history_.push_back(genvar);
  const size_t n = genvar_history_.size();
  double sum = 0.0;
  // Each value is compared with the one before it, in percent: a history of 4, 2, 2 gives changes
  // of 50 and 0, and a mean of 25.
  for (size_t k = 1; k < n; ++k) {
    sum += std::fabs(genvar_history_[k] / genvar_history_[k - 1] - 1.0) * 100.0;
  }
  const double pct = sum / static_cast<double>(n - 1);
  // The oldest value goes only after the average is taken. With a window of 10 the test below can
  // first pass at the ninth update, on 9 changes; from the tenth on, 11 values give 10 changes
  // before the history shrinks back to 10.
  if (static_cast<int64_t>(n) > configuration_.window_length) genvar_history_.pop_front();

  if (!converged_ &&
      static_cast<int64_t>(genvar_history_.size()) == configuration_.window_length &&
      pct < configuration_.threshold_percent) {
    // Set before the callbacks run, so that they already see the new state through the accessors.
    // Later updates never clear it, even if the change rises again.
    converged_ = true;
    convergence_timestamp_ns_ = timestamp_ns;
    time_to_convergence_ns_ = timestamp_ns - initialization_timestamp_ns_;
    KM_VLOG(1) << "Timestamp of the state update that triggered filter convergence for "
                  "convergence type: "
               << configuration_.convergence_type << " is : " << timestamp_ns;
    KM_VLOG(1) << "The time delta from filter initialization to convergence "
               << "for convergence type: " << configuration_.convergence_type << " is : "
               << static_cast<double>(time_to_convergence_ns_) * 1e-9 << " seconds.";
    // Callbacks run inside Update and must not register another callback on this metric, since
    // growing the vector would invalidate this loop. The test skips empty functions, whose call
    // would throw.
    for (const auto& callback : callbacks_) {
      if (callback) callback();
    }
  }
  LogValue("_genvar", timestamp_ns, genvar);
  LogValue("_genvar_percent_diff_movavg", timestamp_ns, pct);
  return true;
}

}  // namespace estimator
}  // namespace motion
