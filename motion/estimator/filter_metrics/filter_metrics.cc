/*
 * Builds the configured convergence and NIS metrics, keeps each in the array slot given by its
 * type number, and hands covariances and NIS values on to them. A null slot means that no metric
 * exists for that type. Covariances go to the convergence metrics in turn, while a NIS value goes
 * to the metric of its own sensor, whose statistics are then logged.
 * InitializeGeneralizedVarianceBuffer has to come before UpdateFilterConvergenceMetric, because
 * the metrics compare each new determinant with the previous one.
 */
#include "motion/estimator/filter_metrics/filter_metrics.h"

#include <cstdio>

#include "motion/common/logging.h"

namespace motion {
namespace estimator {
namespace {

// Reports an index outside [0, max] and returns false for it.
bool IndexInRange(int64_t index, int max) {
  // The maximum is itself a valid index, as the arrays have one slot more than it. The 64-bit
  // parameter keeps large unsigned types positive: 4294967295 is refused as too large instead of
  // wrapping to -1.
  if (index >= 0 && index <= max) return true;
  KM_LOG(ERROR) << ": array index out of range: " << index << ". Min is 0, max is " << max;
  return false;
}

// Gives the prefix of the logged names; for other sensor types it is empty and the names begin
// with the suffix's underscore.
const char* NisSensorName(common::SensorType sensor_type) {
  if (sensor_type == common::kSensorTypeMagnetometer) return "mag";
  if (sensor_type == common::kSensorTypeAccelerometer) return "accel";
  return "";
}

}  // namespace

FilterMetrics::FilterMetrics(const proto::MetricsConfiguration& metrics_configuration,
                             debug::DebugMatrixLoggerInterface* debug_logger)
    : debug_logger_(debug_logger) {
  for (pb_size_t i = 0; i < metrics_configuration.convergence_metrics_count; ++i) {
    const proto::ConvergenceMetricConfiguration& entry = metrics_configuration.convergence_metrics[i];
    const uint32_t type = entry.convergence_type;
    // The range test must stay first, since it guards the array access after it. The first entry
    // of a type wins. An out-of-range type also ends up here, after IndexInRange has logged its
    // own error.
    if (!IndexInRange(type, kMaxConvergenceType) || convergence_metrics_[type] != nullptr) {
      KM_LOG(WARNING) << "The metrics_configuration proto has repeated the convergence metric type: "
                      << type << ". The repeated config entries will be ignored.";
      continue;
    }
    // The metric copies the entry, so the configuration need not outlive this constructor.
    convergence_metrics_[type] = std::make_unique<FilterConvergenceMetric>(&entry, debug_logger);
  }
  for (pb_size_t i = 0; i < metrics_configuration.nis_statistics_count; ++i) {
    const proto::NisStatisticsConfiguration& entry = metrics_configuration.nis_statistics[i];
    const common::SensorType type = entry.sensor_type;
    if (!IndexInRange(type, kMaxNisSensorType) || nis_metrics_[type] != nullptr) {
      KM_LOG(WARNING)
          << "The metrics_configuration proto has repeated the NIS statistics config for sensor type: "
          << type << ". The repeated config entries will be ignored.";
      continue;
    }
    // The configuration comes from outside: a mean the metric cannot use is
    // refused here rather than stopping the program.
    if (!(entry.nis_statistic_mean > 0.f)) {
      // The negated comparison also catches a NaN mean, for which > is false.
      KM_LOG(ERROR) << "The NIS statistics config for sensor type: " << type
                    << " has nis_statistic_mean " << entry.nis_statistic_mean
                    << ", which must be greater than 0. The config entry will be ignored.";
      // The slot stays null, so a later entry for the same sensor with a usable mean can still
      // fill it.
      continue;
    }
    nis_metrics_[type] = std::make_unique<NisStatisticsMetric>(&entry);
  }
}

bool FilterMetrics::InitializeGeneralizedVarianceBuffer(const ErrorCovarianceD& P,
                                                        int64_t timestamp_ns) {
  for (int type = 0; type <= kMaxConvergenceType; ++type) {
    if (convergence_metrics_[type] == nullptr) continue;
    // On a failure the metrics of lower types have already started over, the failing one is left
    // reset, and those of higher types keep their old state. With no metrics at all the result is
    // true.
    if (!convergence_metrics_[type]->Initialize(P, timestamp_ns)) {
      KM_LOG(ERROR) << "InitializeGeneralizedVarianceBuffer step for convergence type:" << type
                    << " has returned false. Aborting the InitializeGeneralizedVarianceBuffer "
                       "function.";
      return false;
    }
  }
  return true;
}

bool FilterMetrics::UpdateFilterConvergenceMetric(const ErrorCovarianceD& P, int64_t timestamp_ns) {
  for (int type = 0; type <= kMaxConvergenceType; ++type) {
    if (convergence_metrics_[type] == nullptr) continue;
    // Metrics of lower types have already taken this covariance, and may have called their
    // callbacks, when a later one fails; higher types miss this update.
    if (!convergence_metrics_[type]->Update(P, timestamp_ns)) {
      KM_LOG(ERROR) << "UpdateFilterConvergenceMetric step for convergence type:" << type
                    << " has returned false. Aborting the UpdateConvergenceMetric function.";
      return false;
    }
  }
  return true;
}

// The metric stays owned by this object. Null means either an out-of-range type, which is logged,
// or one without a metric, which is not.
FilterConvergenceMetric* FilterMetrics::GetConvergenceMetric(uint32_t convergence_type) {
  if (!IndexInRange(convergence_type, kMaxConvergenceType)) return nullptr;
  return convergence_metrics_[convergence_type].get();
}

bool FilterMetrics::RegisterConvergenceCallback(uint32_t convergence_type,
                                                std::function<void()> callback) {
  FilterConvergenceMetric* metric = GetConvergenceMetric(convergence_type);
  if (metric == nullptr) return false;
  // A callback registered after the metric has converged is not called at once; it waits for
  // convergence after the next initialization.
  metric->RegisterCallback(std::move(callback));
  return true;
}

NisStatisticsMetric* FilterMetrics::GetNisStatisticsMetric(common::SensorType sensor_type) {
  if (!IndexInRange(sensor_type, kMaxNisSensorType)) return nullptr;
  return nis_metrics_[sensor_type].get();
}

bool FilterMetrics::UpdateNisStatistics(common::SensorType sensor_type, float nis,
                                        bool model_invalid, int64_t timestamp_ns) {
  NisStatisticsMetric* metric = GetNisStatisticsMetric(sensor_type);
  if (metric == nullptr) {
    KM_LOG(ERROR) << "The requested measurement type " << sensor_type
                  << " is not included in the NIS statistic config proto.";
    return false;
  }
  // A refused NIS value leaves here, so nothing is logged for it.
  if (!metric->Update(nis, model_invalid, timestamp_ns)) return false;
  if (debug_logger_ != nullptr) {
    const char* sensor = NisSensorName(sensor_type);
    // Read after the update, so the values include this sample. The last three are -1 when the
    // metric does not track invalid durations.
    const struct {
      const char* suffix;
      float value;
    } entries[] = {
        {"_nis_above_mean_ratio", metric->nis_above_mean_ratio()},
        {"_nis_model_invalid_ratio", metric->model_invalid_ratio()},
        {"_nis_cumulative_invalid_tsquared", metric->cumulative_invalid_tsquared()},
        {"_nis_invalid_duration_max", metric->invalid_duration_max_s()},
        {"_nis_invalid_duration_median", metric->invalid_duration_median_s()},
    };
    for (const auto& e : entries) {
      char name[1024];
      std::snprintf(name, sizeof(name), "%s%s", sensor, e.suffix);
      debug_logger_->LogFloatMatrix(name, timestamp_ns, &e.value, 1, 1, false);
    }
  }
  return true;
}

// Tests the slots rather than the configured count, so a configuration whose entries were all
// skipped gives false.
bool FilterMetrics::HasConvergenceMetrics() const {
  for (const auto& m : convergence_metrics_)
    if (m != nullptr) return true;
  return false;
}

bool FilterMetrics::HasNisStatisticsMetrics() const {
  for (const auto& m : nis_metrics_)
    if (m != nullptr) return true;
  return false;
}

}  // namespace estimator
}  // namespace motion
