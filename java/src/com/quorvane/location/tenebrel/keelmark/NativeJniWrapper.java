package com.quorvane.location.tenebrel.keelmark;

/**
 * The native methods of libkeelmark, one to one.
 *
 * <p>Each estimator is identified by a handle, the address of its native object in a
 * {@code long}; 0 means no estimator. Every method except the two constructors takes the handle
 * first, and all of them except {@link #deleteOnlineEstimator} need a live handle: one returned
 * by a constructor and not yet deleted. Failures are reported by the results ({@code false},
 * 0 or {@code null}) and by lines in the Android log (tag {@code keelmark}); no method throws.
 *
 * <p>The usual order of calls: construct; {@link #setMainThreadJniEnv} on the thread that owns
 * the estimator; {@link #registerCallbacks}; {@link #setCallbackThreadJniEnv} on the thread that
 * receives the callbacks (the thread that pushes samples, or the looper thread that started the
 * estimator); optionally {@link #configureMetadata}; {@link #startOnlineEstimator}; samples,
 * queries and callbacks; {@link #stopOnlineEstimator}; {@link #deleteOnlineEstimator}.
 *
 * <p>The class loads the library when it is first used: from the file named by the system
 * property {@code keelmark.library} when it is set, otherwise {@code libkeelmark.so} from
 * {@code java.library.path}. {@link KeelmarkEstimator} wraps these calls in a plainer API.
 */
public final class NativeJniWrapper {
  /** System property naming the library file to load instead of the one on the library path. */
  public static final String LIBRARY_PROPERTY = "keelmark.library";

  static {
    String file = System.getProperty(LIBRARY_PROPERTY);
    if (file != null && !file.isEmpty()) {
      System.load(new java.io.File(file).getAbsolutePath());
    } else {
      System.loadLibrary("keelmark");
    }
  }

  private NativeJniWrapper() {}

  /**
   * Creates an estimator with the built-in configuration, in which the filter only propagates
   * the attitude with the gyroscope.
   *
   * @return the handle of the new estimator
   */
  public static native long newDefaultOnlineEstimator();

  /**
   * Creates an estimator from the bytes of an {@code InertialEstimatorConfiguration} message.
   *
   * @param configuration the encoded message
   * @return the handle, or 0 when the bytes are not a valid message
   */
  public static native long newOnlineEstimatorWithConfig(byte[] configuration);

  /**
   * Stops the estimator if it runs and frees it. Call it from the main thread. A handle of 0 is
   * ignored; the handle is invalid afterwards.
   *
   * @param handle the estimator
   */
  public static native void deleteOnlineEstimator(long handle);

  /**
   * Hands the bytes of an {@code InertialTraceMetadata} message (gravity, magnetic field,
   * calibrations) to the estimator. Needs the session that {@link #registerCallbacks} or a start
   * creates.
   *
   * @param handle the estimator
   * @param metadata the encoded message
   * @return whether the message was decoded and taken
   */
  public static native boolean configureMetadata(long handle, byte[] metadata);

  /**
   * Registers the object whose methods {@code onPoseUpdate()}, {@code onCalibrationUpdate()},
   * {@code onPoseRateChange(float)} and {@code onFilterReInit(long)} are called back, and
   * creates the estimator's session. Only before the start. Any object with these four methods
   * will do; {@link EstimatorCallbacks} is the ready-made base class.
   *
   * @param handle the estimator
   * @param callbacks the callback object; the library keeps a global reference until delete
   * @return false when the object lacks one of the methods
   */
  public static native boolean registerCallbacks(long handle, Object callbacks);

  /**
   * Records the calling thread as the estimator's main thread (the one that deletes it).
   *
   * @param handle the estimator
   */
  public static native void setMainThreadJniEnv(long handle);

  /**
   * Records the calling thread as the one on which callbacks run and on which
   * {@link #getDebugLog} is called. Callbacks run on the thread that delivers samples: the
   * thread that pushes them, or the looper thread that started the estimator.
   *
   * @param handle the estimator
   */
  public static native void setCallbackThreadJniEnv(long handle);

  /**
   * Starts reading the platform sensors on the calling thread's looper.
   *
   * @param handle the estimator
   * @return false when already started or when the sensors cannot be used
   */
  public static native boolean startOnlineEstimator(long handle);

  /**
   * Stops the estimator and forgets the latest pose; a later start begins afresh from the
   * configuration.
   *
   * @param handle the estimator
   */
  public static native void stopOnlineEstimator(long handle);

  /**
   * Tells whether the device has the sensors the estimator needs (always true where the
   * platform sensor service is absent).
   *
   * @param handle the estimator
   * @return whether the sensors are there
   */
  public static native boolean isSupported(long handle);

  /**
   * Pushes one calibrated sample. Callbacks run on the calling thread before the method returns.
   *
   * @param handle the estimator
   * @param sensorType a {@code SensorType} number: 1 accelerometer (m/s^2), 2 gyroscope (rad/s),
   *     3 magnetometer (uT), 7 velocity (m/s)
   * @param timestampNanos the sample time on the sensor clock
   * @param x the x value
   * @param y the y value
   * @param z the z value
   * @return false when the sample was refused (unsupported type, no session)
   */
  public static native boolean add3AxisMeasurement(
      long handle, int sensorType, long timestampNanos, float x, float y, float z);

  /**
   * Pushes samples {@code [offset, offset + count)} of parallel arrays in one call, as {@link
   * #add3AxisMeasurement} would one by one: for applications that collect samples in batches.
   * Callbacks run on the calling thread before the method returns.
   *
   * @param handle the estimator
   * @param sensorTypes a {@code SensorType} number per sample
   * @param timestampsNanos the time of each sample on the sensor clock
   * @param values x, y, z of each sample, three per sample
   * @param offset the first sample
   * @param count the number of samples
   * @return the number of samples accepted, or -1 (none pushed) when the arrays do not hold the
   *     range or the handle is not live
   */
  public static native int add3AxisMeasurements(
      long handle, int[] sensorTypes, long[] timestampsNanos, float[] values, int offset,
      int count);

  /**
   * Pushes the platform's bias estimate of an uncalibrated sensor (gyroscope 2 or
   * magnetometer 3).
   *
   * @param handle the estimator
   * @param sensorType a {@code SensorType} number
   * @param timestampNanos the time of the estimate
   * @param x the x bias
   * @param y the y bias
   * @param z the z bias
   * @return false when the bias was refused
   */
  public static native boolean add3AxisBias(
      long handle, int sensorType, long timestampNanos, float x, float y, float z);

  /**
   * Fills {@code pose} with the latest pose. The object needs the fields
   * {@code long timestampNanos}, {@code float headingErrorRad} and {@code float tiltErrorRad}
   * and the methods {@code setAttitude(double, double, double, double)}, {@code
   * setVelocityMps(double, double, double)} and {@code setPositionM(double, double, double)}, as
   * {@link Pose} has.
   *
   * @param handle the estimator
   * @param pose the object to fill
   * @return false, leaving the object untouched, before the first pose and after a stop
   */
  public static native boolean getLatestPose(long handle, Object pose);

  /**
   * Copies the latest pose into {@code values} without a Java object: attitude x, y, z, w;
   * velocity east, north, up (m/s); position east, north, up (m); heading error (rad); tilt
   * error (rad). One call
   * with no calls back into Java; {@link Pose#set(long, double[])} fills a {@link Pose} from it.
   *
   * @param handle the estimator
   * @param values at least {@link Pose#VALUE_COUNT} elements
   * @return the time of the pose, ns; 0, leaving the array untouched, before the first pose,
   *     after a stop, or when the array is too short
   */
  public static native long getLatestPoseValues(long handle, double[] values);

  /**
   * Fills {@code calibration} with the latest calibration (the built-in default one before any
   * arrived). The object needs the fields {@code long timestampNanos} and {@code float quality}
   * and the methods {@code setBias(double, double, double)} and {@code setSensorTypeFromInt(int)},
   * as {@link Calibration} has.
   *
   * @param handle the estimator
   * @param calibration the object to fill
   * @return false when a member is missing from the object
   */
  public static native boolean getLatestCalibration(long handle, Object calibration);

  /**
   * Returns the debug log, the bytes of a {@code DebugLog} message (empty when health logging is
   * off). Call it on the thread recorded with {@link #setCallbackThreadJniEnv}.
   *
   * @param handle the estimator
   * @return the bytes, or {@code null} before {@link #setCallbackThreadJniEnv}
   */
  public static native byte[] getDebugLog(long handle);

  /**
   * Starts recording every incoming sample for {@link #writeSensorLogToFile}.
   *
   * @param handle the estimator
   */
  public static native void startSensorLogging(long handle);

  /**
   * Stops recording incoming samples; the recorded ones are kept.
   *
   * @param handle the estimator
   */
  public static native void stopSensorLogging(long handle);

  /**
   * Stops recording and writes the recorded samples to a file in the sensor-log text format
   * (creating parent folders), then forgets them.
   *
   * @param handle the estimator
   * @param path the file to write
   * @return false when nothing was recorded or the file cannot be written
   */
  public static native boolean writeSensorLogToFile(long handle, String path);
}
