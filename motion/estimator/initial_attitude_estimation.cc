/*
 * Averages accelerometer and magnetometer samples into unit directions, builds the global-to-body
 * rotation from them and derives an attitude covariance from their scatter.
 * EstimateInitialAttitude drives this: it reduces each stream to a direction and a spread, then
 * solves for the rotation, then fills the covariance. Without magnetometer samples a substitute
 * body axis feeds the covariance only, and the rotation comes from the accelerometer alone. The
 * magnetic anomaly test stands apart and is not called by the estimation, so a caller that wants
 * disturbed samples refused has to run it first. No state is kept between calls.
 */
#include "motion/estimator/initial_attitude_estimation.h"

#include <Eigen/Geometry>
#include <cfloat>
#include <cmath>

#include "motion/common/logging.h"
#include "motion/common/orientation_math.h"
#include "motion/common/statistics/statistics.h"

namespace motion {
namespace estimator {
namespace {

constexpr float kMinNorm = 0.001f;
constexpr float kCovarianceRegularisation = 1e-05f;

// A zero vector comes back unchanged instead of being divided by zero, so callers can still see it
// as zero.
Eigen::Vector3f Normalized(const Eigen::Vector3f& v) {
  const float n2 = v.squaredNorm();
  return n2 > 0.f ? Eigen::Vector3f(v / std::sqrt(n2)) : v;
}

}  // namespace

// Each sample is scaled to unit length first, so the spread reflects direction and not strength.
// On empty input both outputs keep their old values.
void EstimateNormalizedMeanAndStddev(const std::vector<Eigen::Vector3f>& samples,
                                     Eigen::Vector3f* estimated_normalized_truth_data,
                                     float* stddev) {
  KM_CHECK(estimated_normalized_truth_data != nullptr);
  KM_CHECK(stddev != nullptr);
  if (samples.empty()) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return;
  }
  Eigen::MatrixXf samplewise_normalized_data(samples.size(), 3);
  for (size_t i = 0; i < samples.size(); ++i)
    samplewise_normalized_data.row(i) = Normalized(samples[i]).transpose();
  Eigen::Matrix3f samplewise_normalized_data_cov;
  KM_CHECK(common::statistics::CalculateMeanAndCovarianceMatrix(
      samplewise_normalized_data, estimated_normalized_truth_data, &samplewise_normalized_data_cov))
      << "";
  // The mean of differing unit vectors is shorter than one: (1,0,0) and (0,1,0) average to
  // (0.5,0.5,0), length 0.707, hence the second normalisation.
  const Eigen::Vector3f mean = Normalized(*estimated_normalized_truth_data);
  *estimated_normalized_truth_data = mean;
  float sum = 0.f;
  int axes = 0;
  for (int i = 0; i < 3; ++i) {
    // Axes with a zero mean have no relative spread and are left out. For a mean of (0.6,0,0.8)
    // with variances 0.0036 and 0.0064 on x and z, both ratios are 0.01 and the result is 0.1.
    if (mean[i] != 0.f) {
      sum += samplewise_normalized_data_cov(i, i) / (mean[i] * mean[i]);
      ++axes;
    }
  }
  *stddev = axes > 0 ? std::sqrt(sum / static_cast<float>(axes)) : 0.f;
}

// Picks Y unless gravity lies within 45 degrees of it, then Z, so the result is never near
// parallel to `accel`: (0,0,9.81) gives Y, (0,9.81,0) gives Z.
bool MakeReferenceMagFromAccel(const Eigen::Vector3f& accel, Eigen::Vector3f* mag_body) {
  KM_CHECK(mag_body != nullptr);
  const float norm = accel.norm();
  // Written as a negated comparison so that a NaN norm is refused too.
  if (!(norm >= kMinNorm)) {
    KM_LOG(ERROR) << "Accelerometer measurement with invalid norm of " << norm
                  << " passed to attitude initialization."
                  << "  Must be >= " << kMinNorm << ".";
    return false;
  }
  *mag_body = std::fabs(accel.y()) / norm > 0.707107f ? Eigen::Vector3f::UnitZ()
                                                       : Eigen::Vector3f::UnitY();
  return true;
}

bool EstimateInitialAttitude(const std::vector<Eigen::Vector3f>& accels,
                             const std::vector<Eigen::Vector3f>& mags, float mag_rel_stddev,
                             const measurements::MagnetometerMetaModel* mag_meas_model,
                             Eigen::Matrix3f* B_R_G, Eigen::Matrix3f* P_attitude_covar) {
  KM_CHECK(mag_meas_model != nullptr);
  KM_CHECK(B_R_G != nullptr);
  KM_CHECK(P_attitude_covar != nullptr);
  if (accels.empty()) return false;

  Eigen::Vector3f a_hat;
  float sigma_a = 0.f;
  // A single sample has no scatter, so its sigma stays zero.
  if (accels.size() == 1) {
    a_hat = Normalized(accels.front());
  } else {
    EstimateNormalizedMeanAndStddev(accels, &a_hat, &sigma_a);
  }

  Eigen::Vector3f m_hat;
  float sigma_m = 0.f;
  if (mags.empty()) {
    if (!MakeReferenceMagFromAccel(a_hat, &m_hat)) return false;
    m_hat = Normalized(m_hat);
    sigma_m = sigma_a;
  } else if (mags.size() == 1) {
    m_hat = Normalized(mags.front());
  } else {
    EstimateNormalizedMeanAndStddev(mags, &m_hat, &sigma_m);
  }
  // Independent errors add in squares: a scatter of 0.03 and a model error of 0.04 give 0.05.
  sigma_m = std::sqrt(sigma_m * sigma_m + mag_rel_stddev * mag_rel_stddev);
  if (!(sigma_m > 0.f)) sigma_m = sigma_a;

  if (mags.empty()) {
    if (!common::AttitudeFromAccelerometer(a_hat, B_R_G)) return false;
  } else {
    // The dip is taken from the samples, so the reference makes the same angle with the vertical
    // as m_hat does with a_hat; only the heading is left to the field's declination.
    double inclination = 0.0;
    if (!common::Inclination(a_hat, m_hat, &inclination)) return false;
    // A copy of the reference field set to the measured dip gives the
    // reference direction.
    measurements::MagnetometerMeasurementModel field = mag_meas_model->reference_field();
    field.SetInclination(inclination);
    const Eigen::Vector3f reference =
        field.ComputeFieldVector(1.0, field.declination_rad(), field.inclination_rad()).cast<float>();
    if (!common::TriadRotation(Eigen::Vector3f::UnitZ(), a_hat, reference, m_hat, B_R_G))
      return false;
  }

  if (accels.size() >= 2) {
    // For a = Z and m = Y this gives diag(sigma_a^2, sigma_a^2, sigma_m^2): the magnetometer
    // governs rotation about gravity, the accelerometer the tilt. Dividing by n2 raises the
    // variance as the two directions approach each other.
    const Eigen::Vector3f n = a_hat.cross(m_hat);
    const float n2 = n.squaredNorm();
    Eigen::Matrix3f p = (sigma_a * sigma_a * (m_hat * m_hat.transpose() + n * n.transpose()) +
                         sigma_m * sigma_m * (a_hat * a_hat.transpose())) /
                        n2;
    // Keeps the diagonal above zero even when identical samples give a sigma of zero.
    p += kCovarianceRegularisation * Eigen::Matrix3f::Identity();
    if (!p.allFinite()) KM_LOG(ERROR) << "FATAL ERROR. ";
    *P_attitude_covar = p;
  }
  return true;
}

// A false result also covers the cases where no test was made: no samples, or a non-positive
// limit.
bool DetectInitialMagAnomaly(const std::vector<Eigen::Vector3f>& mags,
                             float max_norm_deviation_percent, float max_norm_range_ut,
                             float expected_norm_ut) {
  if (mags.empty()) return false;
  if (max_norm_deviation_percent <= 0.f) {
    KM_LOG(WARNING) << "Max norm deviation percent value of " << max_norm_deviation_percent
                    << " is non-positive."
                    << " Aborting anomalous mag measurement detection.";
    return false;
  }
  if (max_norm_range_ut <= 0.f) {
    KM_LOG(WARNING) << "Max norm range value of " << max_norm_range_ut << " is non-positive."
                    << " Aborting anomalous mag measurement detection.";
    return false;
  }
  float n_min = FLT_MAX, n_max = -FLT_MAX;
  for (const auto& m : mags) {
    const float n = m.norm();
    n_min = std::min(n_min, n);
    n_max = std::max(n_max, n);
  }
  // With 50 uT expected and 20 percent, allowed is 10 uT, so norms from 40 to 60 pass.
  const float allowed = max_norm_deviation_percent * expected_norm_ut / 100.f;
  if (n_max - expected_norm_ut > allowed) {
    KM_LOG(WARNING) << "Initial mag measurements have a max norm of " << n_max
                    << "uT which exceeds expected norm of " << expected_norm_ut
                    << "uT by the max allowable of " << allowed << "uT.";
    return true;
  }
  if (expected_norm_ut - n_min > allowed) {
    KM_LOG(WARNING) << "Initial mag measurements have a min norm of " << n_min
                    << "uT which exceeds expected norm of " << expected_norm_ut
                    << "uT by the max allowable of " << allowed << "uT.";
    return true;
  }
  // Catches a field that changes during collection although each norm is acceptable: 45 and 54 uT
  // pass the limits above but fail a range limit of 8.
  if (n_max - n_min > max_norm_range_ut) {
    KM_LOG(WARNING) << "Initial mag measurements have a norm range of " << (n_max - n_min)
                    << "uT which exceeds allowable of " << max_norm_range_ut << "uT.";
    return true;
  }
  return false;
}

}  // namespace estimator
}  // namespace motion
