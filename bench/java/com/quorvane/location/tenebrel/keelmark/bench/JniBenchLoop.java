package com.quorvane.location.tenebrel.keelmark.bench;

import com.quorvane.location.tenebrel.keelmark.EstimatorCallbacks;
import com.quorvane.location.tenebrel.keelmark.NativeJniWrapper;
import com.quorvane.location.tenebrel.keelmark.Pose;

/** The Java side of the JNI benchmark: a plain loop of pushed samples. */
public final class JniBenchLoop {
  private JniBenchLoop() {}

  /** Counts poses, optionally fetching each one as an application would. */
  static final class Callbacks extends EstimatorCallbacks {
    final long handle;
    final boolean fetch;
    final Pose pose = new Pose();
    long poses;

    Callbacks(long handle, boolean fetch) {
      this.handle = handle;
      this.fetch = fetch;
    }

    @Override
    public void onPoseUpdate() {
      ++poses;
      if (fetch) {
        NativeJniWrapper.getLatestPose(handle, pose);
      }
    }
  }

  /**
   * Creates an estimator with callbacks on the calling thread.
   *
   * @param configuration configuration bytes
   * @param fetchPoses whether each pose callback fetches the pose
   * @return the handle, 0 on failure
   */
  public static long create(byte[] configuration, boolean fetchPoses) {
    long handle = NativeJniWrapper.newOnlineEstimatorWithConfig(configuration);
    if (handle == 0) {
      return 0;
    }
    NativeJniWrapper.setMainThreadJniEnv(handle);
    NativeJniWrapper.setCallbackThreadJniEnv(handle);
    if (!NativeJniWrapper.registerCallbacks(handle, new Callbacks(handle, fetchPoses))) {
      NativeJniWrapper.deleteOnlineEstimator(handle);
      return 0;
    }
    return handle;
  }

  /**
   * Pushes samples {@code [0, count)}.
   *
   * @param handle the estimator
   * @param types sensor type per sample
   * @param times time per sample, ns
   * @param values x, y, z per sample
   * @param count number of samples
   * @return the number of refused samples
   */
  public static int push(long handle, int[] types, long[] times, float[] values, int count) {
    int refused = 0;
    for (int i = 0; i < count; ++i) {
      if (!NativeJniWrapper.add3AxisMeasurement(
          handle, types[i], times[i], values[3 * i], values[3 * i + 1], values[3 * i + 2])) {
        ++refused;
      }
    }
    return refused;
  }

  /**
   * Deletes an estimator.
   *
   * @param handle the estimator
   */
  public static void delete(long handle) {
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }
}
