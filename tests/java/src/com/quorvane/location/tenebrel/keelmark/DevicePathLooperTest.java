package com.quorvane.location.tenebrel.keelmark;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.util.List;
import org.junit.Test;

/** A session started from Java on the looper of the starting thread. */
public class DevicePathLooperTest extends DevicePathCase {
  @Test
  public void looperModeDeliversTheRecordingOnTheStartingThread() throws Exception {
    List<Fixtures.CsvPose> expected = Fixtures.replay(recording(), "--preset", "default");
    long handle = create(false);
    NativeJniWrapper.setMainThreadJniEnv(handle);
    SharedCallbacks callbacks = new SharedCallbacks(handle);
    assertTrue(NativeJniWrapper.registerCallbacks(handle, callbacks));
    NativeJniWrapper.setCallbackThreadJniEnv(handle);
    assertTrue(NativeJniWrapper.isSupported(handle));
    assertTrue(NativeJniWrapper.startOnlineEstimator(handle));
    // A second start and a late registration are refused; the session runs on.
    assertFalse(NativeJniWrapper.startOnlineEstimator(handle));
    assertFalse(NativeJniWrapper.registerCallbacks(handle, new EstimatorCallbacks()));
    long deadline = System.nanoTime() + TIMEOUT_NANOS;
    while (callbacks.count() < expected.size() && System.nanoTime() < deadline) {
      assertTrue(NativeTestSupport.pollLooper(100) != -100);
    }
    NativeJniWrapper.stopOnlineEstimator(handle);
    assertFalse(NativeJniWrapper.getLatestPose(handle, new Pose()));
    NativeJniWrapper.deleteOnlineEstimator(handle);
    Fixtures.assertSamePoses(expected, callbacks.copy());
    assertEquals(List.of(Thread.currentThread().getName()), callbacks.threads);
  }
}
