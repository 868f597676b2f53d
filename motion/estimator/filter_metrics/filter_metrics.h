// The filter's health metrics: convergence metrics by convergence type and
// NIS statistics by sensor type, built from the metrics configuration.
#ifndef MOTION_ESTIMATOR_FILTER_METRICS_FILTER_METRICS_H_
#define MOTION_ESTIMATOR_FILTER_METRICS_FILTER_METRICS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "motion/common/measurement_data.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/estimator/filter_metrics/filter_convergence_metric.h"
#include "motion/estimator/filter_metrics/nis_statistics_metric.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace estimator {

class FilterMetrics {
 public:
  static constexpr int kMaxConvergenceType = 8;
  static constexpr int kMaxNisSensorType = 4;

  // Out-of-range, repeated and (for NIS) non-positive-mean entries are
  // skipped with a message. `debug_logger` is not owned and may be null.
  FilterMetrics(const proto::MetricsConfiguration& metrics_configuration,
                debug::DebugMatrixLoggerInterface* debug_logger);

  // Run every convergence metric in type order; stop at the first failure.
  bool InitializeGeneralizedVarianceBuffer(const ErrorCovarianceD& P, int64_t timestamp_ns);
  bool UpdateFilterConvergenceMetric(const ErrorCovarianceD& P, int64_t timestamp_ns);

  // False when no metric of `convergence_type` exists.
  bool RegisterConvergenceCallback(uint32_t convergence_type, std::function<void()> callback);

  // The metric of `sensor_type`, or null.
  NisStatisticsMetric* GetNisStatisticsMetric(common::SensorType sensor_type);
  bool UpdateNisStatistics(common::SensorType sensor_type, float nis, bool model_invalid,
                           int64_t timestamp_ns);

  bool HasConvergenceMetrics() const;
  bool HasNisStatisticsMetrics() const;

  FilterConvergenceMetric* GetConvergenceMetric(uint32_t convergence_type);

 private:
  std::array<std::unique_ptr<NisStatisticsMetric>, kMaxNisSensorType + 1> nis_metrics_;
  std::array<std::unique_ptr<FilterConvergenceMetric>, kMaxConvergenceType + 1> convergence_metrics_;
  debug::DebugMatrixLoggerInterface* debug_logger_;
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_FILTER_METRICS_FILTER_METRICS_H_
