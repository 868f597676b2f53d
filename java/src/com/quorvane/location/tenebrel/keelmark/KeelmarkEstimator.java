package com.quorvane.location.tenebrel.keelmark;

import com.google.protobuf.InvalidProtocolBufferException;
import com.quorvane.location.tenebrel.keelmark.proto.DebugLog;
import com.quorvane.location.tenebrel.keelmark.proto.InertialEstimatorConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.InertialTraceMetadata;
import com.quorvane.location.tenebrel.keelmark.proto.SensorType;

/**
 * One estimator, with the native calls in their required order behind plain methods.
 *
 * <p>The thread that creates the estimator is recorded as its main thread and as its callback
 * thread, so pushing samples from that thread needs nothing else; a different delivering thread
 * calls {@link #bindCallbackThread()} first. The callbacks are registered at creation, so the
 * session exists at once and {@link #configureMetadata} may be called before {@link #start}.
 *
 * <pre>{@code
 * try (KeelmarkEstimator estimator = KeelmarkEstimator.create(config, listener)) {
 *   estimator.addMeasurement(SensorType.SENSOR_TYPE_GYROSCOPE_RPS, t, wx, wy, wz);
 *   ...
 * }
 * }</pre>
 *
 * <p>Results follow the native methods: {@code false} (or {@code null}) on failure, with the
 * reason in the Android log. Not thread-safe: use one estimator from one thread at a time.
 */
public final class KeelmarkEstimator implements AutoCloseable {
  /**
   * Receives what the estimator publishes, on the delivering thread. The {@link Pose} and
   * {@link Calibration} objects are reused for every call: copy them to keep them.
   */
  public interface Listener {
    /**
     * A new pose.
     *
     * @param pose the pose, valid during the call
     */
    default void onPose(Pose pose) {}

    /**
     * A new calibration.
     *
     * @param calibration the calibration, valid during the call
     */
    default void onCalibration(Calibration calibration) {}

    /**
     * The pose rate changed.
     *
     * @param rateHz the new rate, Hz
     */
    default void onPoseRateChange(float rateHz) {}

    /**
     * The filter re-initialised.
     *
     * @param reason the value the filter reports
     */
    default void onFilterReInit(long reason) {}
  }

  private long handle;
  private final Listener listener;
  private final Pose pose = new Pose();
  private final Calibration calibration = new Calibration();

  private KeelmarkEstimator(long handle, Listener listener) {
    this.handle = handle;
    this.listener = listener;
    NativeJniWrapper.setMainThreadJniEnv(handle);
    NativeJniWrapper.setCallbackThreadJniEnv(handle);
    if (!NativeJniWrapper.registerCallbacks(handle, new Forwarder())) {
      NativeJniWrapper.deleteOnlineEstimator(handle);
      this.handle = 0;
      throw new IllegalStateException("keelmark: registering the callbacks failed");
    }
  }

  /**
   * Creates an estimator with the tuned preset, {@link Presets#nineAxis()}: accelerometer and
   * magnetometer measurement updates.
   *
   * @param listener receives poses and calibrations; may be {@code null}
   * @return the estimator
   */
  public static KeelmarkEstimator createDefault(Listener listener) {
    return create(Presets.nineAxis(), listener);
  }

  /**
   * Creates an estimator with the library's built-in configuration, in which the filter only
   * propagates the attitude with the gyroscope: no measurement updates, so tilt and heading
   * drift. For most uses {@link #createDefault} is the one.
   *
   * @param listener receives poses and calibrations; may be {@code null}
   * @return the estimator
   */
  public static KeelmarkEstimator createBuiltIn(Listener listener) {
    return new KeelmarkEstimator(NativeJniWrapper.newDefaultOnlineEstimator(), listener);
  }

  /**
   * Creates an estimator with a configuration.
   *
   * @param configuration the configuration
   * @param listener receives poses and calibrations; may be {@code null}
   * @return the estimator
   * @throws IllegalArgumentException when the library refuses the configuration
   */
  public static KeelmarkEstimator create(
      InertialEstimatorConfiguration configuration, Listener listener) {
    long handle = NativeJniWrapper.newOnlineEstimatorWithConfig(configuration.toByteArray());
    if (handle == 0) {
      throw new IllegalArgumentException("keelmark: the configuration was refused");
    }
    return new KeelmarkEstimator(handle, listener);
  }

  /**
   * Returns the native handle, for calls of {@link NativeJniWrapper} beside the facade.
   *
   * @return the handle, 0 once closed
   */
  public long handle() {
    return handle;
  }

  /**
   * Records the calling thread as the one that delivers samples and receives callbacks.
   */
  public void bindCallbackThread() {
    NativeJniWrapper.setCallbackThreadJniEnv(handle);
  }

  /**
   * Hands trace metadata (gravity, magnetic field, calibrations) to the estimator.
   *
   * @param metadata the message
   * @return whether it was taken
   */
  public boolean configureMetadata(InertialTraceMetadata metadata) {
    return NativeJniWrapper.configureMetadata(handle, metadata.toByteArray());
  }

  /**
   * Starts reading the platform sensors on the calling thread's looper. Not needed for pushed
   * samples.
   *
   * @return whether the start succeeded
   */
  public boolean start() {
    return NativeJniWrapper.startOnlineEstimator(handle);
  }

  /** Stops reading the platform sensors; a later start begins afresh. */
  public void stop() {
    NativeJniWrapper.stopOnlineEstimator(handle);
  }

  /**
   * Tells whether the device has the sensors the estimator needs.
   *
   * @return whether they are there
   */
  public boolean isSupported() {
    return NativeJniWrapper.isSupported(handle);
  }

  /**
   * Pushes one calibrated sample; callbacks run before the method returns.
   *
   * @param type accelerometer, gyroscope, magnetometer or velocity
   * @param timestampNanos the sample time, ns
   * @param x the x value
   * @param y the y value
   * @param z the z value
   * @return whether the sample was taken
   */
  public boolean addMeasurement(SensorType type, long timestampNanos, float x, float y, float z) {
    return NativeJniWrapper.add3AxisMeasurement(
        handle, type.getNumber(), timestampNanos, x, y, z);
  }

  /**
   * Pushes the platform's bias estimate for an uncalibrated gyroscope or magnetometer.
   *
   * @param type gyroscope or magnetometer
   * @param timestampNanos the time of the estimate, ns
   * @param x the x bias
   * @param y the y bias
   * @param z the z bias
   * @return whether the bias was taken
   */
  public boolean addBias(SensorType type, long timestampNanos, float x, float y, float z) {
    return NativeJniWrapper.add3AxisBias(handle, type.getNumber(), timestampNanos, x, y, z);
  }

  /**
   * Copies the latest pose into {@code out}.
   *
   * @param out the pose to fill
   * @return false, leaving {@code out} untouched, when there is no pose yet
   */
  public boolean latestPose(Pose out) {
    return NativeJniWrapper.getLatestPose(handle, out);
  }

  /**
   * Copies the latest calibration into {@code out}.
   *
   * @param out the calibration to fill
   * @return whether it was filled
   */
  public boolean latestCalibration(Calibration out) {
    return NativeJniWrapper.getLatestCalibration(handle, out);
  }

  /**
   * Returns the debug log. Call it on the callback thread.
   *
   * @return the parsed log, or {@code null} when the library gave none or it does not parse
   */
  public DebugLog debugLog() {
    byte[] bytes = NativeJniWrapper.getDebugLog(handle);
    if (bytes == null) {
      return null;
    }
    try {
      return DebugLog.parseFrom(bytes);
    } catch (InvalidProtocolBufferException e) {
      return null;
    }
  }

  /** Starts recording incoming samples. */
  public void startSensorLogging() {
    NativeJniWrapper.startSensorLogging(handle);
  }

  /** Stops recording incoming samples. */
  public void stopSensorLogging() {
    NativeJniWrapper.stopSensorLogging(handle);
  }

  /**
   * Writes the recorded samples to a sensor-log file and forgets them.
   *
   * @param path the file
   * @return whether the file was written
   */
  public boolean writeSensorLog(String path) {
    return NativeJniWrapper.writeSensorLogToFile(handle, path);
  }

  /** Stops and frees the estimator. Call it on the creating thread; later calls do nothing. */
  @Override
  public void close() {
    if (handle != 0) {
      NativeJniWrapper.deleteOnlineEstimator(handle);
      handle = 0;
    }
  }

  /** Turns the library's calls into listener calls with filled objects. */
  private final class Forwarder extends EstimatorCallbacks {
    @Override
    public void onPoseUpdate() {
      if (listener != null && NativeJniWrapper.getLatestPose(handle, pose)) {
        listener.onPose(pose);
      }
    }

    @Override
    public void onCalibrationUpdate() {
      if (listener != null && NativeJniWrapper.getLatestCalibration(handle, calibration)) {
        listener.onCalibration(calibration);
      }
    }

    @Override
    public void onPoseRateChange(float rateHz) {
      if (listener != null) {
        listener.onPoseRateChange(rateHz);
      }
    }

    @Override
    public void onFilterReInit(long reason) {
      if (listener != null) {
        listener.onFilterReInit(reason);
      }
    }
  }
}
