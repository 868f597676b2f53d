/* Control calls of the host stand-in of the platform sensor service.
 *
 * The stand-in is a shared library named "libandroid.so" that provides the
 * NDK sensor and looper calls on a Linux host. Besides them it exports the
 * calls below, through which a test or tool scripts the device (which
 * sensors exist) and the events the sensors produce. Programs find them
 * with dlsym in the same "libandroid.so" the library under test opens.
 *
 * The same settings can be given by environment variables, read when the
 * stand-in is loaded:
 *   KEELMARK_STANDIN_DEVICE      Android sensor types, e.g. "1,2,4"
 *   KEELMARK_STANDIN_SENSOR_LOG  a sensor-log file to play
 *   KEELMARK_STANDIN_PACE        "consumer" (default) or "realtime"
 *   KEELMARK_STANDIN_SPEED       real-time speed factor (default 1)
 *   KEELMARK_STANDIN_LOOP        "1": play the events again and again
 */
#ifndef HOST_ANDROID_STANDIN_STANDIN_CONTROL_H_
#define HOST_ANDROID_STANDIN_STANDIN_CONTROL_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Playback paces. */
enum {
  /* Events go out as fast as the consumers read them: a queue is filled
   * up to its capacity, and a read that finds it empty fills it again for
   * the reads after it (so that a reader draining its queue sees an end,
   * and finds the next batch at once). None is dropped for a full queue,
   * and playback waits while no sensor is enabled. An event that no
   * enabled sensor reports is dropped once the enabled sensors have not
   * changed for 250 ms (a consumer enables one after the other). */
  KEELMARK_STANDIN_PACE_CONSUMER = 0,
  /* Events go out at their recorded times (scaled by the speed factor)
   * from the first enabled sensor on; a full queue drops them. */
  KEELMARK_STANDIN_PACE_REALTIME = 1,
};

/* Getter through which the sensor manager was obtained. */
enum {
  KEELMARK_STANDIN_GETTER_NONE = 0,
  KEELMARK_STANDIN_GETTER_PACKAGE = 1,
  KEELMARK_STANDIN_GETTER_PLAIN = 2,
};

#define KEELMARK_STANDIN_MAX_TYPE 64

typedef struct KeelmarkStandinStats {
  int64_t events_delivered; /* put into event queues */
  int64_t events_read;      /* returned by ASensorEventQueue_getEvents */
  int64_t events_dropped;   /* no enabled sensor for them, or a full queue */
  int64_t invalid_calls;    /* calls with an unknown or destroyed queue, sensor or manager */
  int64_t reads_after_destroy; /* getEvents on a destroyed queue (also in invalid_calls) */
  int32_t queues_live;
  int32_t queues_created;
  int32_t sensors_enabled;  /* over all live queues */
  int32_t getter;           /* KEELMARK_STANDIN_GETTER_* of the last manager request */
  int32_t playback_finished; /* every event handed out (never with looping) */
  char package_name[64];    /* given to the per-package getter */
  /* Last sampling period set per Android type (microseconds, 0 = never). */
  int32_t period_us[KEELMARK_STANDIN_MAX_TYPE];
  /* Enable calls per Android type. */
  int32_t enables[KEELMARK_STANDIN_MAX_TYPE];
} KeelmarkStandinStats;

/* Back to the built-in device (every supported type), no events, consumer
 * pace, no looping, cleared statistics. -EBUSY while event queues exist. */
int KeelmarkStandin_Reset(void);

/* The device's sensors: Android types separated by commas ("" for none).
 * -EINVAL for an unknown type, -EBUSY while event queues exist. */
int KeelmarkStandin_SetDevice(const char* sensor_types);

/* Appends the events of a sensor-log file; the count read, or a negative
 * error (KeelmarkStandin_LastError tells which line). */
int KeelmarkStandin_LoadSensorLog(const char* path);

/* Appends one event. For the uncalibrated types the bias goes with it. */
int KeelmarkStandin_AddEvent(int32_t android_type, int64_t timestamp_ns, const float values[3],
                             const float bias[3], int8_t accuracy);

int KeelmarkStandin_SetPace(int pace, double speed);
void KeelmarkStandin_SetLoop(int loop);
/* Events a queue created after it holds before it is full (default 512). */
int KeelmarkStandin_SetQueueCapacity(int events);

/* Waits until every event was handed out and every live queue was read
 * empty: 1, or 0 after the timeout (milliseconds; 0 only looks). */
int KeelmarkStandin_WaitUntilDrained(int timeout_ms);

void KeelmarkStandin_GetStats(KeelmarkStandinStats* stats);

/* The last control error, or "". */
const char* KeelmarkStandin_LastError(void);

#ifdef __cplusplus
}
#endif

#endif /* HOST_ANDROID_STANDIN_STANDIN_CONTROL_H_ */
