package com.quorvane.location.tenebrel.keelmark;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.quorvane.location.tenebrel.keelmark.examples.PoseRecorder;
import com.quorvane.location.tenebrel.keelmark.examples.SensorLog;
import com.quorvane.location.tenebrel.keelmark.proto.DebugEvent;
import com.quorvane.location.tenebrel.keelmark.proto.DebugLog;
import com.quorvane.location.tenebrel.keelmark.proto.HealthLoggingConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.InertialEstimatorConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.SessionConfiguration;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.Test;

/** The debug log and the sensor log, as a Java application gets them. */
public class DiagnosticsTest {
  private static InertialEstimatorConfiguration withHealthLogging(boolean enabled) {
    return InertialEstimatorConfiguration.newBuilder()
        .setSessionConfiguration(
            SessionConfiguration.newBuilder()
                .setHealthLogging(
                    HealthLoggingConfiguration.newBuilder()
                        .setEnableHealthLogging(enabled)
                        .setDebugLogBufferSize(64 * 1024)))
        .build();
  }

  @Test
  public void debugLogBytesParseWithProtobufJava() throws Exception {
    long handle =
        NativeJniWrapper.newOnlineEstimatorWithConfig(withHealthLogging(true).toByteArray());
    assertTrue(handle != 0);
    NativeJniWrapper.setMainThreadJniEnv(handle);
    assertTrue(NativeJniWrapper.registerCallbacks(handle, new EstimatorCallbacks()));
    // Without the callback thread's environment there is no debug log.
    assertNull(NativeJniWrapper.getDebugLog(handle));
    NativeJniWrapper.setCallbackThreadJniEnv(handle);
    for (SensorLog.Sample s : SensorLog.read(Fixtures.motionRecording())) {
      NativeJniWrapper.add3AxisMeasurement(handle, s.sensorType, s.timestampNanos, s.x, s.y, s.z);
    }
    byte[] bytes = NativeJniWrapper.getDebugLog(handle);
    assertNotNull(bytes);
    DebugLog log = DebugLog.parseFrom(bytes);
    assertTrue("events in the debug log", log.getEventsCount() > 0);
    long previous = Long.MIN_VALUE;
    for (DebugEvent event : log.getEventsList()) {
      assertTrue(event.hasHeader());
      assertTrue(event.getHeader().getTimestampNs() >= previous);
      previous = event.getHeader().getTimestampNs();
    }
    // Nothing unknown to the Java classes, and the same bytes once re-encoded.
    assertTrue(log.getUnknownFields().asMap().isEmpty());
    assertArrayEquals(bytes, log.toByteArray());
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }

  @Test
  public void debugLogIsEmptyWithoutHealthLogging() throws Exception {
    try (KeelmarkEstimator estimator =
        KeelmarkEstimator.create(withHealthLogging(false), null)) {
      estimator.addMeasurement(
          com.quorvane.location.tenebrel.keelmark.proto.SensorType.SENSOR_TYPE_GYROSCOPE_RPS,
          1_000_000_000L, 0f, 0f, 0f);
      byte[] bytes = NativeJniWrapper.getDebugLog(estimator.handle());
      assertNotNull(bytes);
      assertEquals(0, bytes.length);
    }
  }

  @Test
  public void sensorLogReplaysToTheSamePoses() throws Exception {
    Path recorded = Fixtures.tmpDir().resolve("recorded/sensors.log");
    Files.deleteIfExists(recorded);
    PoseRecorder recorder = new PoseRecorder();
    try (KeelmarkEstimator estimator = KeelmarkEstimator.createBuiltIn(recorder)) {
      List<SensorLog.Sample> samples = SensorLog.read(Fixtures.motionRecording());
      estimator.startSensorLogging();
      PoseRecorder.push(estimator, samples);
      assertTrue(estimator.writeSensorLog(recorded.toString()));
      // Logging is off after the write and nothing is left to write.
      assertFalse(estimator.writeSensorLog(recorded.toString() + ".again"));
      assertEquals(samples.size(), SensorLog.read(recorded).size());
    }
    Fixtures.assertSamePoses(Fixtures.replay(recorded, "--preset", "default"), recorder.poses);
  }

  @Test
  public void sensorLogToNullPathFails() {
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    RawCallbacks.attach(handle);
    NativeJniWrapper.startSensorLogging(handle);
    NativeJniWrapper.add3AxisMeasurement(handle, 2, 1_000_000_000L, 0.1f, 0.2f, 0.3f);
    assertFalse(NativeJniWrapper.writeSensorLogToFile(handle, null));
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }
}
