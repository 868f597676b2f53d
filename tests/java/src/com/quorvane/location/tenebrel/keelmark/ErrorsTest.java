package com.quorvane.location.tenebrel.keelmark;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.quorvane.location.tenebrel.keelmark.examples.SensorLog;
import java.util.List;
import org.junit.Test;

/** Bad input and calls in the wrong order give the documented errors and never crash. */
public class ErrorsTest {
  /** Throws from every pose callback after counting it. */
  static final class ThrowingCallbacks extends EstimatorCallbacks {
    int poseCalls;

    @Override
    public void onPoseUpdate() {
      ++poseCalls;
      throw new IllegalStateException("thrown by the test callback");
    }
  }

  /** Has every callback method but onPoseRateChange. */
  static final class IncompleteCallbacks {
    int calls;

    public void onPoseUpdate() {
      ++calls;
    }

    public void onCalibrationUpdate() {
      ++calls;
    }

    public void onFilterReInit(long reason) {
      ++calls;
    }
  }

  @Test
  public void throwingCallbackIsClearedAndEstimationGoesOn() throws Exception {
    List<SensorLog.Sample> samples = SensorLog.read(Fixtures.motionRecording());
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    NativeJniWrapper.setMainThreadJniEnv(handle);
    ThrowingCallbacks callbacks = new ThrowingCallbacks();
    assertTrue(NativeJniWrapper.registerCallbacks(handle, callbacks));
    NativeJniWrapper.setCallbackThreadJniEnv(handle);
    String log =
        Fixtures.captureLog(
            () -> {
              for (SensorLog.Sample s : samples) {
                NativeJniWrapper.add3AxisMeasurement(
                    handle, s.sensorType, s.timestampNanos, s.x, s.y, s.z);
              }
            });
    int expectedPoses = Fixtures.replay(Fixtures.motionRecording(), "--preset", "default").size();
    assertEquals(expectedPoses, callbacks.poseCalls);
    assertEquals(expectedPoses, Fixtures.count(log, "thrown by the test callback"));
    assertTrue(Fixtures.count(log, "FATAL ERROR. ") >= expectedPoses);
    Pose pose = new Pose();
    assertTrue(NativeJniWrapper.getLatestPose(handle, pose));
    assertEquals(samples.get(samples.size() - 1).timestampNanos, pose.timestampNanos, 20_000_000);
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }

  @Test
  public void invalidMessagesAreRefused() {
    byte[] garbage = {(byte) 0xff, (byte) 0xff, (byte) 0xff, 0x01};
    String log =
        Fixtures.captureLog(() -> assertEquals(0, NativeJniWrapper.newOnlineEstimatorWithConfig(garbage)));
    assertEquals(1, Fixtures.count(log, "Error parsing online estimator config."));
    assertEquals(0, NativeJniWrapper.newOnlineEstimatorWithConfig(null));

    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    RawCallbacks.attach(handle);
    log = Fixtures.captureLog(() -> assertFalse(NativeJniWrapper.configureMetadata(handle, garbage)));
    assertEquals(1, Fixtures.count(log, "Failed to parse inertial_trace_metadata proto"));
    assertTrue(NativeJniWrapper.configureMetadata(handle, new byte[0]));
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }

  @Test
  public void metadataBeforeTheSessionExistsIsRefused() {
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    String log = Fixtures.captureLog(() -> assertFalse(NativeJniWrapper.configureMetadata(handle, new byte[0])));
    assertEquals(1, Fixtures.count(log, "ConfigureMetadata() called before Start()"));
    assertFalse(NativeJniWrapper.add3AxisMeasurement(handle, 2, 1, 0f, 0f, 0f));
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }

  @Test
  public void deadHandlesAreRefusedEverywhere() {
    long deleted = NativeJniWrapper.newDefaultOnlineEstimator();
    // Used before the delete, so that this thread has found it live.
    NativeJniWrapper.startSensorLogging(deleted);
    NativeJniWrapper.deleteOnlineEstimator(deleted);
    for (long handle : new long[] {0, deleted, 12345}) {
      String log =
          Fixtures.captureLog(
              () -> {
                assertFalse(NativeJniWrapper.configureMetadata(handle, new byte[0]));
                assertFalse(NativeJniWrapper.registerCallbacks(handle, new EstimatorCallbacks()));
                NativeJniWrapper.setMainThreadJniEnv(handle);
                NativeJniWrapper.setCallbackThreadJniEnv(handle);
                assertFalse(NativeJniWrapper.startOnlineEstimator(handle));
                NativeJniWrapper.stopOnlineEstimator(handle);
                assertFalse(NativeJniWrapper.isSupported(handle));
                assertFalse(NativeJniWrapper.add3AxisMeasurement(handle, 2, 1, 0f, 0f, 0f));
                assertFalse(NativeJniWrapper.add3AxisBias(handle, 2, 1, 0f, 0f, 0f));
                assertEquals(-1, NativeJniWrapper.add3AxisMeasurements(handle, new int[] {2},
                    new long[] {1}, new float[3], 0, 1));
                assertFalse(NativeJniWrapper.getLatestPose(handle, new Pose()));
                assertEquals(0, NativeJniWrapper.getLatestPoseValues(handle,
                    new double[Pose.VALUE_COUNT]));
                assertFalse(NativeJniWrapper.getLatestCalibration(handle, new Calibration()));
                assertNull(NativeJniWrapper.getDebugLog(handle));
                NativeJniWrapper.startSensorLogging(handle);
                NativeJniWrapper.stopSensorLogging(handle);
                assertFalse(NativeJniWrapper.writeSensorLogToFile(handle, "/tmp/never"));
              });
      assertEquals("one error per call for handle " + handle, 17,
          Fixtures.count(log, "FATAL ERROR. No estimator for handle"));
    }
    // Deleting 0 does nothing; deleting a dead handle again only logs.
    String log = Fixtures.captureLog(() -> NativeJniWrapper.deleteOnlineEstimator(0));
    assertEquals("", log);
    log = Fixtures.captureLog(() -> NativeJniWrapper.deleteOnlineEstimator(deleted));
    assertEquals(1, Fixtures.count(log, "FATAL ERROR. "));
  }

  @Test
  public void batchArraysThatDoNotHoldTheRangeAreRefused() throws Exception {
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    RawCallbacks callbacks = RawCallbacks.attach(handle);
    int[] types = {2, 2, 2, 2};
    long[] times = {1_000_000L, 11_000_000L, 21_000_000L, 31_000_000L};
    float[] values = new float[12];
    // Each row: types, times, values, offset, count.
    Object[][] bad = {
      {null, times, values, 0, 1},
      {types, null, values, 0, 1},
      {types, times, null, 0, 1},
      {types, times, values, -1, 1},
      {types, times, values, 0, -1},
      {types, times, values, 2, 3},
      {new int[2], times, values, 0, 3},
      {types, new long[2], values, 0, 3},
      {types, times, new float[8], 0, 3},
      {types, times, values, Integer.MAX_VALUE, 2},
    };
    for (Object[] row : bad) {
      String log =
          Fixtures.captureLog(
              () ->
                  assertEquals(-1, NativeJniWrapper.add3AxisMeasurements(handle, (int[]) row[0],
                      (long[]) row[1], (float[]) row[2], (int) row[3], (int) row[4])));
      assertEquals(1, Fixtures.count(log, "FATAL ERROR. "));
    }
    assertEquals(0, NativeJniWrapper.add3AxisMeasurements(handle, types, times, values, 4, 0));
    // Nothing reached the session: a short pose array is refused, and no pose came.
    String log = Fixtures.captureLog(
        () -> assertEquals(0, NativeJniWrapper.getLatestPoseValues(handle, new double[3])));
    assertEquals(1, Fixtures.count(log, "FATAL ERROR. "));
    assertEquals(0, NativeJniWrapper.getLatestPoseValues(handle, null));
    assertEquals(0, callbacks.poses.size());
    assertEquals(4, NativeJniWrapper.add3AxisMeasurements(handle, types, times, values, 0, 4));
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }

  @Test
  public void callbackObjectWithoutAMethodIsRefused() throws Exception {
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    NativeJniWrapper.setMainThreadJniEnv(handle);
    NativeJniWrapper.setCallbackThreadJniEnv(handle);
    IncompleteCallbacks callbacks = new IncompleteCallbacks();
    String log =
        Fixtures.captureLog(() -> assertFalse(NativeJniWrapper.registerCallbacks(handle, callbacks)));
    assertEquals(1, Fixtures.count(log, "FATAL ERROR. "));
    assertFalse(NativeJniWrapper.registerCallbacks(handle, null));
    // No session was created and nothing is called back.
    assertFalse(NativeJniWrapper.add3AxisMeasurement(handle, 2, 1_000_000_000L, 0f, 0f, 0f));
    assertEquals(0, callbacks.calls);
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }

  @Test
  public void poseObjectWithoutAMemberIsRefused() throws Exception {
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    RawCallbacks.attach(handle);
    for (SensorLog.Sample s : SensorLog.read(Fixtures.motionRecording())) {
      NativeJniWrapper.add3AxisMeasurement(handle, s.sensorType, s.timestampNanos, s.x, s.y, s.z);
    }
    String log =
        Fixtures.captureLog(
            () -> {
              assertFalse(NativeJniWrapper.getLatestPose(handle, new Object()));
              assertFalse(NativeJniWrapper.getLatestPose(handle, null));
              assertFalse(NativeJniWrapper.getLatestCalibration(handle, new Pose()));
            });
    assertEquals(3, Fixtures.count(log, "FATAL ERROR. "));
    // A proper object after a wrong one is filled.
    Pose pose = new Pose();
    assertTrue(NativeJniWrapper.getLatestPose(handle, pose));
    assertTrue(pose.timestampNanos > 0);
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }

  @Test
  public void callbacksOnAnotherThreadThanTheRegisteredOneAreNotCalled() throws Exception {
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    RawCallbacks callbacks = RawCallbacks.attach(handle);
    List<SensorLog.Sample> samples = SensorLog.read(Fixtures.motionRecording());
    Thread other =
        new Thread(
            () -> {
              for (SensorLog.Sample s : samples) {
                NativeJniWrapper.add3AxisMeasurement(
                    handle, s.sensorType, s.timestampNanos, s.x, s.y, s.z);
              }
            });
    String log =
        Fixtures.captureLog(
            () -> {
              other.start();
              try {
                other.join();
              } catch (InterruptedException e) {
                throw new AssertionError(e);
              }
            });
    assertEquals(0, callbacks.poses.size());
    assertTrue(Fixtures.count(log, "Callback on a thread other than") > 0);
    // The estimate went on all the same.
    Pose pose = new Pose();
    assertTrue(NativeJniWrapper.getLatestPose(handle, pose));
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }
}
