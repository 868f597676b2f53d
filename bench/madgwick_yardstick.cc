/*
 * Sorts loose sensor samples into complete instants, runs an orientation filter over such instants
 * and measures the CPU time that takes. The filter carries only its quaternion from one update to
 * the next, so triples must arrive in time order, which GroupByInstant provides. Each update
 * integrates the gyroscope, pulls the result towards the measured gravity and field directions,
 * and rescales it to unit length. The clock is read just before the filter is built and just after
 * the last update, so preparing the triples costs nothing in the result.
 */
#include "bench/madgwick_yardstick.h"

#include <cmath>
#include <ctime>
#include <map>

namespace keelmark_bench {

std::vector<ImuTriple> GroupByInstant(const std::vector<motion::common::ThreeAxisSample>& samples) {
  struct Partial {
    ImuTriple triple;
    int seen = 0;
  };
  // The ordered map returns the triples in ascending time whatever the input order. Samples join
  // only if their timestamps are equal to the nanosecond.
  std::map<int64_t, Partial> by_time;
  for (const auto& s : samples) {
    int bit = 0;
    switch (s.sensor_type) {
      case motion::common::kSensorTypeGyroscope: bit = 1; break;
      case motion::common::kSensorTypeAccelerometer: bit = 2; break;
      case motion::common::kSensorTypeMagnetometer: bit = 4; break;
      // This continue acts on the for loop, so other sensor types create no map entry.
      default: continue;
    }
    Partial& p = by_time[s.timestamp_ns];
    p.triple.timestamp_ns = s.timestamp_ns;
    float* target = bit == 1 ? p.triple.gyro : bit == 2 ? p.triple.accel : p.triple.mag;
    // A second sample of the same sensor at the same instant overwrites the first.
    for (int i = 0; i < 3; ++i) target[i] = s.values[i];
    p.seen |= bit;
  }
  std::vector<ImuTriple> triples;
  triples.reserve(by_time.size());
  for (const auto& entry : by_time) {
    // 7 is 1 + 2 + 4, all three sensors; gyroscope and accelerometer alone give 3 and are dropped.
    if (entry.second.seen == 7) triples.push_back(entry.second.triple);
  }
  return triples;
}

void MadgwickFilter::Update(const float gyro[3], const float accel[3], const float mag[3],
                            float dt_s) {
  float w = q_[0], x = q_[1], y = q_[2], z = q_[3];
  // Rate of change of the quaternion from the gyroscope: 1/2 q (x) (0, g).
  float dw = 0.5f * (-x * gyro[0] - y * gyro[1] - z * gyro[2]);
  float dx = 0.5f * (w * gyro[0] + y * gyro[2] - z * gyro[1]);
  float dy = 0.5f * (w * gyro[1] - x * gyro[2] + z * gyro[0]);
  float dz = 0.5f * (w * gyro[2] + x * gyro[1] - y * gyro[0]);

  const float a_norm = std::sqrt(accel[0] * accel[0] + accel[1] * accel[1] + accel[2] * accel[2]);
  const float m_norm = std::sqrt(mag[0] * mag[0] + mag[1] * mag[1] + mag[2] * mag[2]);
  // Guards the divisions below: a zero vector has no direction.
  if (a_norm > 0.f && m_norm > 0.f) {
    const float ax = accel[0] / a_norm, ay = accel[1] / a_norm, az = accel[2] / a_norm;
    const float mx = mag[0] / m_norm, my = mag[1] / m_norm, mz = mag[2] / m_norm;
    // Earth-frame direction of the field, its horizontal part along x.
    const float hx = mx * (w * w + x * x - y * y - z * z) + 2.f * my * (x * y - w * z) +
                     2.f * mz * (x * z + w * y);
    const float hy = 2.f * mx * (x * y + w * z) + my * (w * w - x * x + y * y - z * z) +
                     2.f * mz * (y * z - w * x);
    const float hz = 2.f * mx * (x * z - w * y) + 2.f * my * (y * z + w * x) +
                     mz * (w * w - x * x - y * y + z * z);
    // Folding the horizontal part onto x takes the reference field from the measurement itself, so
    // none has to be supplied: hx 0.3 and hy 0.4 give bx 0.5.
    const float bx = std::sqrt(hx * hx + hy * hy);
    const float bz = hz;
    // Objective: predicted minus measured gravity and field directions in
    // the sensor frame.
    const float fg0 = 2.f * (x * z - w * y) - ax;
    const float fg1 = 2.f * (w * x + y * z) - ay;
    // With the identity attitude and a reading along +z, this is 2 * 0.5 - 1 = 0, so a level
    // device at rest gets no gravity correction.
    const float fg2 = 2.f * (0.5f - x * x - y * y) - az;
    const float fb0 = 2.f * bx * (0.5f - y * y - z * z) + 2.f * bz * (x * z - w * y) - mx;
    const float fb1 = 2.f * bx * (x * y - w * z) + 2.f * bz * (w * x + y * z) - my;
    const float fb2 = 2.f * bx * (w * y + x * z) + 2.f * bz * (0.5f - x * x - y * y) - mz;
    // Gradient J^T f.
    float sw = -2.f * y * fg0 + 2.f * x * fg1 - 2.f * bz * y * fb0 +
               (-2.f * bx * z + 2.f * bz * x) * fb1 + 2.f * bx * y * fb2;
    float sx = 2.f * z * fg0 + 2.f * w * fg1 - 4.f * x * fg2 + 2.f * bz * z * fb0 +
               (2.f * bx * y + 2.f * bz * w) * fb1 + (2.f * bx * z - 4.f * bz * x) * fb2;
    float sy = -2.f * w * fg0 + 2.f * z * fg1 - 4.f * y * fg2 +
               (-4.f * bx * y - 2.f * bz * w) * fb0 + (2.f * bx * x + 2.f * bz * z) * fb1 +
               (2.f * bx * w - 4.f * bz * y) * fb2;
    float sz = 2.f * x * fg0 + 2.f * y * fg1 + (-4.f * bx * z + 2.f * bz * x) * fb0 +
               (-2.f * bx * w + 2.f * bz * y) * fb1 + 2.f * bx * x * fb2;
    const float s_norm = std::sqrt(sw * sw + sx * sx + sy * sy + sz * sz);
    // Only the gradient's direction is used, so the correction rate has length beta however large
    // the error: beta 0.1 over 5 ms moves the quaternion by 0.0005. A zero gradient has no
    // direction and is skipped.
    if (s_norm > 0.f) {
      dw -= beta_ * sw / s_norm;
      dx -= beta_ * sx / s_norm;
      dy -= beta_ * sy / s_norm;
      dz -= beta_ * sz / s_norm;
    }
  }
  w += dw * dt_s;
  x += dx * dt_s;
  y += dy * dt_s;
  z += dz * dt_s;
  // The step leaves unit length, which the rotation formulas above rely on, so it is restored on
  // every update.
  const float q_norm = std::sqrt(w * w + x * x + y * y + z * z);
  q_[0] = w / q_norm;
  q_[1] = x / q_norm;
  q_[2] = y / q_norm;
  q_[3] = z / q_norm;
}

double TimeMadgwickOverRecording(const std::vector<ImuTriple>& triples, float* checksum) {
  const double start = ThreadCpuSeconds();
  MadgwickFilter filter;
  int64_t previous_ns = triples.empty() ? 0 : triples.front().timestamp_ns;
  for (const ImuTriple& t : triples) {
    // Subtracts as integers before converting, since a float cannot hold a large nanosecond time
    // exactly. The first triple gets dt 0 and so leaves the attitude unchanged.
    const float dt = static_cast<float>(t.timestamp_ns - previous_ns) * 1e-9f;
    previous_ns = t.timestamp_ns;
    filter.Update(t.gyro, t.accel, t.mag, dt);
  }
  const double elapsed = ThreadCpuSeconds() - start;
  if (checksum != nullptr) *checksum = filter.quaternion()[0];
  return elapsed;
}

double ThreadCpuSeconds() {
  timespec ts;
  // This clock advances only while the calling thread runs, so both readings of an interval must
  // come from the same thread.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace keelmark_bench
