package com.quorvane.location.tenebrel.keelmark;

/**
 * One estimate of the device pose, filled by {@link NativeJniWrapper#getLatestPose}.
 *
 * <p>The attitude is a unit quaternion that rotates the device (body) frame into the world
 * frame, east-north-up. Velocity and position are in the world frame; they are integrated from
 * the accelerometer and corrected only by pushed velocity samples, so on their own they drift.
 */
public class Pose {
  /** Time of the estimate on the sensor clock, ns. Written by the library. */
  public long timestampNanos;

  /** One-sigma uncertainty of the heading, rad. Written by the library. */
  public float headingErrorRad;

  /**
   * Root-mean-square tilt angle (the attitude's error about the horizontal axes) by the filter's
   * covariance, rad; pi before there is one. Written by the library.
   */
  public float tiltErrorRad = (float) Math.PI;

  private double qx;
  private double qy;
  private double qz;
  private double qw = 1.0;
  private final double[] velocity = new double[3];
  private final double[] position = new double[3];

  /** The number of values {@link NativeJniWrapper#getLatestPoseValues} writes. */
  public static final int VALUE_COUNT = 12;

  /** Creates the identity pose at time 0. */
  public Pose() {}

  /**
   * Sets the attitude quaternion (called by the library).
   *
   * @param x the x component
   * @param y the y component
   * @param z the z component
   * @param w the scalar component
   */
  public void setAttitude(double x, double y, double z, double w) {
    qx = x;
    qy = y;
    qz = z;
    qw = w;
  }

  /**
   * Sets the velocity in the world frame (called by the library).
   *
   * @param x east, m/s
   * @param y north, m/s
   * @param z up, m/s
   */
  public void setVelocityMps(double x, double y, double z) {
    velocity[0] = x;
    velocity[1] = y;
    velocity[2] = z;
  }

  /**
   * Sets the position in the world frame (called by the library).
   *
   * @param x east, m
   * @param y north, m
   * @param z up, m
   */
  public void setPositionM(double x, double y, double z) {
    position[0] = x;
    position[1] = y;
    position[2] = z;
  }

  /**
   * Returns the attitude quaternion as x, y, z, w.
   *
   * @return a new array of four components
   */
  public double[] attitudeXyzw() {
    return new double[] {qx, qy, qz, qw};
  }

  /**
   * Returns the velocity in the world frame.
   *
   * @return a new array, east, north, up, m/s
   */
  public double[] velocityMps() {
    return velocity.clone();
  }

  /**
   * Returns the position in the world frame.
   *
   * @return a new array, east, north, up, m
   */
  public double[] positionM() {
    return position.clone();
  }

  /**
   * Sets every member from the values of {@link NativeJniWrapper#getLatestPoseValues}.
   *
   * @param timestamp the time of the pose, ns
   * @param values attitude x, y, z, w; velocity; position; heading error; tilt error
   */
  public void set(long timestamp, double[] values) {
    timestampNanos = timestamp;
    setAttitude(values[0], values[1], values[2], values[3]);
    setVelocityMps(values[4], values[5], values[6]);
    setPositionM(values[7], values[8], values[9]);
    headingErrorRad = (float) values[10];
    tiltErrorRad = (float) values[11];
  }

  /**
   * Copies every member of {@code other} into this pose.
   *
   * @param other the pose to copy
   */
  public void copyFrom(Pose other) {
    timestampNanos = other.timestampNanos;
    headingErrorRad = other.headingErrorRad;
    tiltErrorRad = other.tiltErrorRad;
    setAttitude(other.qx, other.qy, other.qz, other.qw);
    setVelocityMps(other.velocity[0], other.velocity[1], other.velocity[2]);
    setPositionM(other.position[0], other.position[1], other.position[2]);
  }

  @Override
  public String toString() {
    return String.format(
        "Pose{t=%d ns, q=(%.6f, %.6f, %.6f, %.6f), heading error %.4f rad, tilt error %.4f rad}",
        timestampNanos, qx, qy, qz, qw, headingErrorRad, tiltErrorRad);
  }
}
