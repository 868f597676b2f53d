// Short C++ names for the debug-log messages and the debug event types.
#ifndef MOTION_PROTO_DEBUG_LOG_H_
#define MOTION_PROTO_DEBUG_LOG_H_

#include <cstdint>

#include "motion/proto/debug_log.pb.h"

namespace motion {
namespace proto {

using DebugEventHeader = location_tenebrel_keelmark_DebugEventHeader;
using AxisStatistics = location_tenebrel_keelmark_AxisStatistics;
using AxisStatistics3 = location_tenebrel_keelmark_AxisStatistics3;
using SensorStatistics = location_tenebrel_keelmark_SensorStatistics;
using SensorStatisticsSummary = location_tenebrel_keelmark_SensorStatisticsSummary;
using CalibrationEvent = location_tenebrel_keelmark_CalibrationEvent;
using MagInvalidRatio = location_tenebrel_keelmark_MagInvalidRatio;
using TimeGap = location_tenebrel_keelmark_TimeGap;
using GyroSampleRate = location_tenebrel_keelmark_GyroSampleRate;
using TextMessage = location_tenebrel_keelmark_TextMessage;
using FilterInitialization = location_tenebrel_keelmark_FilterInitialization;
using DebugEvent = location_tenebrel_keelmark_DebugEvent;
using DebugLog = location_tenebrel_keelmark_DebugLog;

// Field number of DebugLog.events.
constexpr uint32_t kDebugLogEventsTag = location_tenebrel_keelmark_DebugLog_events_tag;

// Values of DebugEventHeader.event_type.
enum DebugEventType : uint32_t {
  // These numbers are stored in encoded headers, so an existing entry must keep its number or
  // older logs read as a different event. None is 0, so a zeroed header that was never filled in
  // matches no entry.
  kEventFirstImuTime = 1,
  kEventStatisticsAtDestruction = 2,
  kEventStatisticsBeforeInitialization = 3,
  kEventFilterInitialized = 4,
  kEventReinitializationTriggered = 5,
  kEventMagnetometerCalibration = 6,
  kEventAccelerometerCalibration = 7,
  // The sequence goes from 7 to 9, so a value cannot be worked out from an entry's position: 12
  // entries reach up to 13, and an array indexed by event type needs 14 slots. A decoded
  // event_type may also hold a number without an entry, such as 8, so readers need a default case.
  kEventTimeGap = 9,
  kEventMagInvalidRatio = 10,
  kEventText = 11,
  kEventGyroSaturation = 12,
  kEventGyroSampleRate = 13,
};

}  // namespace proto
}  // namespace motion

#endif  // MOTION_PROTO_DEBUG_LOG_H_
