// Convergence of the filter judged by the generalised variance (determinant)
// of a block of the error covariance: converged once its relative change,
// averaged over a window of updates, drops below a threshold.
#ifndef MOTION_ESTIMATOR_FILTER_METRICS_FILTER_CONVERGENCE_METRIC_H_
#define MOTION_ESTIMATOR_FILTER_METRICS_FILTER_CONVERGENCE_METRIC_H_

#include <Eigen/Core>
#include <Eigen/LU>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "motion/debug/debug_matrix_logger.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace estimator {

using ErrorCovarianceD = Eigen::Matrix<double, 16, 16>;

// Convergence types (`convergence_type` of the configuration).
constexpr uint32_t kConvergenceFullState = 1;
constexpr uint32_t kConvergenceAttitudeStates = 2;
constexpr uint32_t kConvergenceAttitudeError = 3;
constexpr uint32_t kConvergenceGyroBiasError = 4;

class FilterConvergenceMetric {
 public:
  // `configuration` may be null: type 1, window 10, threshold 1 %.
  FilterConvergenceMetric(const proto::ConvergenceMetricConfiguration* configuration,
                          debug::DebugMatrixLoggerInterface* debug_logger);

  // Starts over from the covariance `P` at time `timestamp_ns`.
  bool Initialize(const ErrorCovarianceD& P, int64_t timestamp_ns);
  // Adds the covariance of a new state; may declare convergence and call
  // the registered callbacks (once between initialisations).
  bool Update(const ErrorCovarianceD& P, int64_t timestamp_ns);

  // Callbacks survive Initialize.
  void RegisterCallback(std::function<void()> callback) {
    callbacks_.push_back(std::move(callback));
  }

  bool converged() const { return converged_; }
  int64_t convergence_timestamp_ns() const { return convergence_timestamp_ns_; }
  int64_t time_to_convergence_ns() const { return time_to_convergence_ns_; }
  int64_t initialization_timestamp_ns() const { return initialization_timestamp_ns_; }
  const std::string& name() const { return name_; }
  int32_t start_index() const { return start_index_; }
  int32_t end_index() const { return end_index_; }
  const std::deque<double>& genvar_history() const { return genvar_history_; }

 private:
  void Reset();
  // det of the watched block of P, computed on its row-equilibrated form;
  // false when it cannot be computed.
  bool GeneralizedVariance(const ErrorCovarianceD& P, double* genvar);
  void LogValue(const char* suffix, int64_t timestamp_ns, double value);

  proto::ConvergenceMetricConfiguration configuration_;
  bool converged_ = false;
  std::deque<double> genvar_history_;
  std::vector<std::function<void()>> callbacks_;
  int64_t convergence_timestamp_ns_ = -1;
  int64_t time_to_convergence_ns_ = -1;
  int32_t start_index_ = 0;
  int32_t end_index_ = 15;
  int64_t initialization_timestamp_ns_ = -1;
  std::string name_;
  debug::DebugMatrixLoggerInterface* debug_logger_;

  // Work space sized once, so that updates do not allocate.
  Eigen::MatrixXd block_;
  Eigen::MatrixXd scaled_;
  Eigen::MatrixXd row_scale_;
  Eigen::PartialPivLU<Eigen::MatrixXd> lu_;
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_FILTER_METRICS_FILTER_CONVERGENCE_METRIC_H_
