// The health logger's sample path and the adding of events run for every
// sample on the estimation thread and must not touch the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "motion/estimator/health/debug_event_buffer.h"
#include "motion/estimator/health/proto_health_logger.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// GCC takes the free() of memory from this operator new for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
#pragma GCC diagnostic pop
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace motion {
namespace estimator {
namespace health {
namespace {

TEST(HealthAllocationTest, SamplesAndEventsDoNotAllocate) {
  DebugEventBuffer buffer(2048);
  ProtoHealthLogger logger([&buffer](const proto::DebugEvent& e) { buffer.Add(e); }, true);
  common::PoseState pose;
  common::ThreeAxisCalibrationData mag_cal;
  mag_cal.SetSensorType(common::kSensorTypeMagnetometer);

  auto run = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      common::Sensor3Axis s;
      s.sensor_type = 1 + i % 3;
      s.data = Eigen::Vector3f(0.1f * i, 1.f, -2.f);
      s.timestamp_ns = 1000000LL * i;
      logger.LogRawSample(s);
      logger.LogCalibratedSample(s);
      logger.LogPoseState(pose);
      logger.LogValue(0.5f * i);
      logger.LogInvalidMeasurementUpdate(s.sensor_type);
      if (i % 10 == 0) {
        logger.LogCalibration(mag_cal, true);
        logger.LogTimeGap(0.25f);
        logger.LogGyroSaturation();
      }
      if (i % 100 == 0) logger.LogFilterInitialization(48.f, 1.f, 0.5f);
    }
  };
  run(2000);  // the ring reaches its steady state
  const long before = g_allocations.load();
  run(20000);
  EXPECT_EQ(g_allocations.load() - before, 0);

  // The counter does see allocations.
  std::vector<uint8_t> log;
  ASSERT_TRUE(buffer.ReadAll(&log));
  EXPECT_GT(g_allocations.load() - before, 0);
}

}  // namespace
}  // namespace health
}  // namespace estimator
}  // namespace motion
