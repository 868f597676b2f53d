package com.quorvane.location.tenebrel.keelmark;

import static org.junit.Assert.assertTrue;

import com.quorvane.location.tenebrel.keelmark.proto.InertialEstimatorConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.SessionConfiguration;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

/**
 * Sessions started from Java that read the platform sensors, here the host stand-in of the
 * sensor service, which plays the recording named by KEELMARK_STANDIN_SENSOR_LOG as fast as it
 * is read. The stand-in plays the recording once per process, so each mode runs in a JVM of
 * its own (one test class each).
 */
abstract class DevicePathCase {
  static final long TIMEOUT_NANOS = 60_000_000_000L;

  /** Keeps the poses of the callbacks, whichever thread they come on. */
  static final class SharedCallbacks extends EstimatorCallbacks {
    final long handle;
    final List<Pose> poses = new ArrayList<>();
    final List<String> threads = new ArrayList<>();

    SharedCallbacks(long handle) {
      this.handle = handle;
    }

    @Override
    public void onPoseUpdate() {
      Pose pose = new Pose();
      if (NativeJniWrapper.getLatestPose(handle, pose)) {
        synchronized (this) {
          poses.add(pose);
          String name = Thread.currentThread().getName();
          if (!threads.contains(name)) {
            threads.add(name);
          }
        }
      }
    }

    synchronized int count() {
      return poses.size();
    }

    synchronized List<Pose> copy() {
      return new ArrayList<>(poses);
    }
  }

  /**
   * The recording the stand-in plays, written here before the first estimator loads the
   * stand-in.
   */
  static Path recording() throws Exception {
    Path log = Paths.get(System.getenv("KEELMARK_STANDIN_SENSOR_LOG"));
    Files.createDirectories(log.getParent());
    Fixtures.run(System.getProperty("keelmark.simulate"), "--out", log.toString(), "--no-meta-json",
        "--script",
        "still:2,rotate-z:3,figure-eight:4,rotate-x:2", "--seed", "7");
    return log;
  }

  static long create(boolean ownThread) {
    InertialEstimatorConfiguration.Builder config = InertialEstimatorConfiguration.newBuilder();
    if (ownThread) {
      config.setSessionConfiguration(
          SessionConfiguration.newBuilder().setStartProviderOnOwnThread(true));
    }
    long handle = NativeJniWrapper.newOnlineEstimatorWithConfig(config.build().toByteArray());
    assertTrue(handle != 0);
    return handle;
  }
}
