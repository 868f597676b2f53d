// Cost of the health logger's per-sample work and of storing one event.
#include <benchmark/benchmark.h>

#include <vector>

#include "motion/estimator/health/debug_event_buffer.h"
#include "motion/estimator/health/proto_health_logger.h"
#include "motion/proto/nanopb_circular_byte_buffer.h"

namespace motion {
namespace estimator {
namespace health {
namespace {

// A magnetometer calibration event, as the filter reports them.
proto::DebugEvent TypicalEvent() {
  // Starts from nanopb's zero initialiser; the sink then copies each event it receives over this
  // one, so the last event delivered is what gets returned. It is declared before the logger
  // because the sink holds a reference to it.
  proto::DebugEvent event = location_tenebrel_keelmark_DebugEvent_init_zero;
  ProtoHealthLogger logger([&event](const proto::DebugEvent& e) { event = e; }, true);
  common::ThreeAxisCalibrationData cal;
  cal.SetSensorType(common::kSensorTypeMagnetometer);
  cal.SetBias(Eigen::Vector3f(12.5f, -3.25f, 40.f), common::kCalSourceInternal, 123456789);
  cal.SetQuality(5.f);
  logger.LogFirstImuTimestamp(987654321000LL);
  logger.LogCalibration(cal, true);
  return event;
}

void BM_DebugEventBufferAdd(benchmark::State& state) {
  DebugEventBuffer buffer(static_cast<size_t>(state.range(0)));
  // Built once before the loop, so only Add is timed. The buffer is not emptied between
  // iterations, so later Adds meet whatever the earlier ones left in it.
  const proto::DebugEvent event = TypicalEvent();
  for (auto _ : state) benchmark::DoNotOptimize(buffer.Add(event));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugEventBufferAdd)->Arg(1024)->Arg(65536);

void BM_RingWriteMessage(benchmark::State& state) {
  // Takes the same event and the same two sizes as BM_DebugEventBufferAdd, so the two timings can
  // be compared.
  proto::NanopbCircularByteBuffer ring(static_cast<size_t>(state.range(0)));
  const proto::DebugEvent event = TypicalEvent();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.WriteMessage(location_tenebrel_keelmark_DebugEvent_fields, &event,
                                               proto::kDebugLogEventsTag));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingWriteMessage)->Arg(1024)->Arg(65536);

// One sample through the logger's sample path: the raw time, then the
// calibrated values.
void BM_HealthLoggerSample(benchmark::State& state) {
  // The sink is empty, so nothing done with an event afterwards enters the timing.
  ProtoHealthLogger logger([](const proto::DebugEvent&) {}, true);
  common::Sensor3Axis sample;
  sample.sensor_type = common::kSensorTypeGyroscope;
  sample.data = Eigen::Vector3f(0.01f, -0.02f, 0.3f);
  for (auto _ : state) {
    // Advances the time by 5 ms per sample, as in a 200 Hz stream, so the logger sees strictly
    // rising times.
    sample.timestamp_ns += 5000000;
    logger.LogRawSample(sample);
    logger.LogCalibratedSample(sample);
    // Makes the compiler assume that memory is read here, so the logger's writes cannot be dropped
    // as dead.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthLoggerSample);

// A calibration report through the logger into the buffer, as on the device.
void BM_HealthLoggerCalibrationIntoBuffer(benchmark::State& state) {
  // Declared before the logger, whose sink refers to it, so that it is destroyed after the logger.
  DebugEventBuffer buffer(4096);
  ProtoHealthLogger logger([&buffer](const proto::DebugEvent& e) { buffer.Add(e); }, true);
  common::ThreeAxisCalibrationData cal;
  cal.SetSensorType(common::kSensorTypeMagnetometer);
  cal.SetBias(Eigen::Vector3f(12.5f, -3.25f, 40.f), common::kCalSourceInternal, 1);
  for (auto _ : state) logger.LogCalibration(cal, true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthLoggerCalibrationIntoBuffer);

void BM_DebugEventBufferReadAll(benchmark::State& state) {
  DebugEventBuffer buffer(4096);
  const proto::DebugEvent event = TypicalEvent();
  for (int i = 0; i < 1000; ++i) buffer.Add(event);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.ReadAll(&out));
  }
  // Takes the size of the last read for every iteration, which holds while each read returns the
  // same bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_DebugEventBufferReadAll);

}  // namespace
}  // namespace health
}  // namespace estimator
}  // namespace motion
