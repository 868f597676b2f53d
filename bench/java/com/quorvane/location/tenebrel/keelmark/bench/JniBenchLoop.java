package com.quorvane.location.tenebrel.keelmark.bench;

import com.quorvane.location.tenebrel.keelmark.EstimatorCallbacks;
import com.quorvane.location.tenebrel.keelmark.NativeJniWrapper;
import com.quorvane.location.tenebrel.keelmark.Pose;

/** The Java side of the JNI benchmark: loops of pushed samples and of single calls. */
public final class JniBenchLoop {
  private JniBenchLoop() {}

  /** How each pose callback reads the pose. */
  static final int FETCH_NONE = 0;
  static final int FETCH_POSE_OBJECT = 1;
  static final int FETCH_VALUES = 2;

  /** Samples per call of the batch push. */
  static final int BATCH = 64;

  /** Counts poses, fetching each one as an application would. */
  static final class Callbacks extends EstimatorCallbacks {
    final long handle;
    final int fetch;
    final Pose pose = new Pose();
    final double[] values = new double[Pose.VALUE_COUNT];
    long poses;

    Callbacks(long handle, int fetch) {
      this.handle = handle;
      this.fetch = fetch;
    }

    @Override
    public void onPoseUpdate() {
      ++poses;
      if (fetch == FETCH_POSE_OBJECT) {
        NativeJniWrapper.getLatestPose(handle, pose);
      } else if (fetch == FETCH_VALUES) {
        pose.set(NativeJniWrapper.getLatestPoseValues(handle, values), values);
      }
    }
  }

  /**
   * Creates an estimator with callbacks on the calling thread.
   *
   * @param configuration configuration bytes
   * @param fetch one of the FETCH_ constants
   * @return the handle, 0 on failure
   */
  public static long create(byte[] configuration, int fetch) {
    long handle = NativeJniWrapper.newOnlineEstimatorWithConfig(configuration);
    if (handle == 0) {
      return 0;
    }
    NativeJniWrapper.setMainThreadJniEnv(handle);
    NativeJniWrapper.setCallbackThreadJniEnv(handle);
    if (!NativeJniWrapper.registerCallbacks(handle, new Callbacks(handle, fetch))) {
      NativeJniWrapper.deleteOnlineEstimator(handle);
      return 0;
    }
    return handle;
  }

  /**
   * Pushes samples {@code [0, count)}, one call per sample or in batches.
   *
   * @param handle the estimator
   * @param types sensor type per sample
   * @param times time per sample, ns
   * @param values x, y, z per sample
   * @param count number of samples
   * @param batch whether to push {@link #BATCH} samples per call
   * @return the number of refused samples
   */
  public static int push(
      long handle, int[] types, long[] times, float[] values, int count, boolean batch) {
    int accepted = 0;
    if (batch) {
      for (int first = 0; first < count; first += BATCH) {
        accepted +=
            NativeJniWrapper.add3AxisMeasurements(
                handle, types, times, values, first, Math.min(BATCH, count - first));
      }
    } else {
      for (int i = 0; i < count; ++i) {
        if (NativeJniWrapper.add3AxisMeasurement(
            handle, types[i], times[i], values[3 * i], values[3 * i + 1], values[3 * i + 2])) {
          ++accepted;
        }
      }
    }
    return count - accepted;
  }

  /** The parts of a fetched pose, each timed alone by {@link #repeat}. */
  static final int PART_POSE_OBJECT = 0;
  static final int PART_NEW_POSE_OBJECT = 1;
  static final int PART_VALUES = 2;
  static final int PART_JAVA_FIELD_WRITES = 3;

  static final Pose sink = new Pose();
  static final double[] sinkValues = new double[Pose.VALUE_COUNT];

  /**
   * Repeats one part of the pose path {@code count} times on an estimator that has a pose.
   *
   * @param handle the estimator
   * @param part one of the PART_ constants
   * @param count repetitions
   * @return a value that depends on every repetition
   */
  public static long repeat(long handle, int part, int count) {
    long sum = 0;
    for (int i = 0; i < count; ++i) {
      switch (part) {
        case PART_POSE_OBJECT:
          sum += NativeJniWrapper.getLatestPose(handle, sink) ? 1 : 0;
          break;
        case PART_NEW_POSE_OBJECT:
          Pose fresh = new Pose();
          sum += NativeJniWrapper.getLatestPose(handle, fresh) ? fresh.timestampNanos : 0;
          break;
        case PART_VALUES:
          sum += NativeJniWrapper.getLatestPoseValues(handle, sinkValues);
          break;
        case PART_JAVA_FIELD_WRITES:
          sinkValues[0] = i;
          sink.set(i, sinkValues);
          sum += sink.timestampNanos;
          break;
        default:
          return -1;
      }
    }
    return sum;
  }

  /**
   * Makes a callbacks object that only counts poses, for timing the call into Java alone.
   *
   * @param handle the estimator the callbacks belong to
   * @return the object
   */
  public static Object newCallbacks(long handle) {
    return new Callbacks(handle, FETCH_NONE);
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
