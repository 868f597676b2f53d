package com.quorvane.location.tenebrel.keelmark;

import com.quorvane.location.tenebrel.keelmark.proto.SensorCalibration;
import com.quorvane.location.tenebrel.keelmark.proto.SensorType;

/**
 * The latest three-axis sensor calibration, filled by
 * {@link NativeJniWrapper#getLatestCalibration}. Before any calibration arrived it holds the
 * library's default: time -1, quality +infinity, bias zero, sensor type 0.
 *
 * <p>An application keeps the latest magnetometer calibration (from {@link
 * KeelmarkEstimator.Listener#onCalibration}) and hands it back at the next start, in the trace
 * metadata, so that the session need not learn it again:
 *
 * <pre>{@code
 * InertialTraceMetadata metadata =
 *     InertialTraceMetadata.newBuilder()
 *         .setMagneticField(field)
 *         .addSensorCalibrations(saved.toSensorCalibration())
 *         .build();
 * estimator.configureMetadata(metadata);
 * }</pre>
 */
public class Calibration {
  /** Time of the bias estimate on the sensor clock, ns. Written by the library. */
  public long timestampNanos;

  /** Quality of the estimate; smaller is better. Written by the library. */
  public float quality;

  private final double[] bias = new double[3];
  private int sensorType;

  /** Creates an empty calibration (time 0, bias zero, sensor type 0). */
  public Calibration() {}

  /**
   * Sets the bias (called by the library).
   *
   * @param x the x bias, in the sensor's unit
   * @param y the y bias
   * @param z the z bias
   */
  public void setBias(double x, double y, double z) {
    bias[0] = x;
    bias[1] = y;
    bias[2] = z;
  }

  /**
   * Sets the sensor type from its {@code SensorType} number (called by the library).
   *
   * @param type the number
   */
  public void setSensorTypeFromInt(int type) {
    sensorType = type;
  }

  /**
   * Returns the bias.
   *
   * @return a new array x, y, z, in the sensor's unit (uT for the magnetometer)
   */
  public double[] bias() {
    return bias.clone();
  }

  /**
   * Returns the sensor type number as the library wrote it.
   *
   * @return the {@code SensorType} number
   */
  public int sensorTypeNumber() {
    return sensorType;
  }

  /**
   * Returns the sensor type.
   *
   * @return the type, or {@code null} for a number the message schema does not know
   */
  public SensorType sensorType() {
    return SensorType.forNumber(sensorType);
  }

  /**
   * Returns this calibration as the message the trace metadata carries, for {@link
   * KeelmarkEstimator#configureMetadata} at the start of a later session. The source is the
   * library's own online calibration (5), the scale the identity.
   *
   * @return the message
   */
  public SensorCalibration toSensorCalibration() {
    return SensorCalibration.newBuilder()
        .setSource(CAL_SOURCE_INTERNAL)
        .setSensorType(SensorType.forNumber(sensorType) != null
            ? SensorType.forNumber(sensorType)
            : SensorType.SENSOR_TYPE_UNSPECIFIED)
        .setQuality(quality)
        .setBiasTimestampNs(timestampNanos)
        .setBiasX((float) bias[0])
        .setBiasY((float) bias[1])
        .setBiasZ((float) bias[2])
        .setScaleFactorX(1f)
        .setScaleFactorY(1f)
        .setScaleFactorZ(1f)
        .setRotationW(1f)
        .build();
  }

  private static final int CAL_SOURCE_INTERNAL = 5;

  @Override
  public String toString() {
    return String.format(
        "Calibration{type=%d, t=%d ns, bias=(%.4f, %.4f, %.4f), quality %g}",
        sensorType, timestampNanos, bias[0], bias[1], bias[2], quality);
  }
}
