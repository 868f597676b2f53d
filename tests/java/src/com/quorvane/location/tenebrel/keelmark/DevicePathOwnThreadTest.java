package com.quorvane.location.tenebrel.keelmark;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.util.List;
import org.junit.Test;

/** A session started from Java whose provider runs on a thread of its own. */
public class DevicePathOwnThreadTest extends DevicePathCase {
  @Test
  public void ownThreadModeDeliversTheRecordingOnTheProviderThread() throws Exception {
    List<Fixtures.CsvPose> expected = Fixtures.replay(recording(), "--preset", "default");
    long handle = create(true);
    NativeJniWrapper.setMainThreadJniEnv(handle);
    SharedCallbacks callbacks = new SharedCallbacks(handle);
    assertTrue(NativeJniWrapper.registerCallbacks(handle, callbacks));
    assertTrue(NativeJniWrapper.startOnlineEstimator(handle));
    long deadline = System.nanoTime() + TIMEOUT_NANOS;
    while (callbacks.count() < expected.size() && System.nanoTime() < deadline) {
      Thread.sleep(20);
    }
    NativeJniWrapper.stopOnlineEstimator(handle);
    NativeJniWrapper.deleteOnlineEstimator(handle);
    Fixtures.assertSamePoses(expected, callbacks.copy());
    assertEquals(1, callbacks.threads.size());
    assertFalse(callbacks.threads.contains(Thread.currentThread().getName()));
  }
}
