package com.quorvane.location.tenebrel.keelmark.examples;

import com.quorvane.location.tenebrel.keelmark.Calibration;
import com.quorvane.location.tenebrel.keelmark.KeelmarkEstimator;
import com.quorvane.location.tenebrel.keelmark.Pose;
import com.quorvane.location.tenebrel.keelmark.proto.SensorType;
import java.io.IOException;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Keeps every pose and counts the other callbacks of an estimator, and pushes recordings into
 * it the way the platform delivers them.
 */
public final class PoseRecorder implements KeelmarkEstimator.Listener {
  /** Every pose received, copied. */
  public final List<Pose> poses = new ArrayList<>();
  /** Every calibration received, copied. */
  public final List<Calibration> calibrations = new ArrayList<>();
  /** Number of filter initialisations reported. */
  public int filterInitialisations;
  /** Number of pose-rate changes reported. */
  public int poseRateChanges;

  /** Creates an empty recorder. */
  public PoseRecorder() {}

  @Override
  public void onPose(Pose pose) {
    Pose copy = new Pose();
    copy.copyFrom(pose);
    poses.add(copy);
  }

  @Override
  public void onCalibration(Calibration calibration) {
    Calibration copy = new Calibration();
    copy.timestampNanos = calibration.timestampNanos;
    copy.quality = calibration.quality;
    double[] bias = calibration.bias();
    copy.setBias(bias[0], bias[1], bias[2]);
    copy.setSensorTypeFromInt(calibration.sensorTypeNumber());
    calibrations.add(copy);
  }

  @Override
  public void onPoseRateChange(float rateHz) {
    ++poseRateChanges;
  }

  @Override
  public void onFilterReInit(long reason) {
    ++filterInitialisations;
  }

  /**
   * Pushes samples in order: an uncalibrated sample first hands its bias to the bias input,
   * then, like every sample, goes to the measurement input.
   *
   * @param estimator the estimator
   * @param samples the samples
   * @return the number of samples the estimator refused
   */
  public static int push(KeelmarkEstimator estimator, List<SensorLog.Sample> samples) {
    int refused = 0;
    for (SensorLog.Sample s : samples) {
      SensorType type = SensorType.forNumber(s.sensorType);
      if (!s.calibrated) {
        estimator.addBias(type, s.timestampNanos, s.biasX, s.biasY, s.biasZ);
      }
      if (!estimator.addMeasurement(type, s.timestampNanos, s.x, s.y, s.z)) {
        ++refused;
      }
    }
    return refused;
  }

  /**
   * Returns the pose times.
   *
   * @return one time per pose, ns
   */
  public long[] timestamps() {
    long[] t = new long[poses.size()];
    for (int i = 0; i < t.length; ++i) {
      t[i] = poses.get(i).timestampNanos;
    }
    return t;
  }

  /**
   * Returns the pose attitudes.
   *
   * @return x, y, z, w per pose
   */
  public double[][] attitudes() {
    double[][] q = new double[poses.size()][];
    for (int i = 0; i < q.length; ++i) {
      q[i] = poses.get(i).attitudeXyzw();
    }
    return q;
  }

  /**
   * Writes the poses as CSV in the format of {@code keelmark-replay --out}.
   *
   * @param path the file
   * @throws IOException when it cannot be written
   */
  public void writeCsv(Path path) throws IOException {
    try (PrintWriter out =
        new PrintWriter(Files.newBufferedWriter(path, StandardCharsets.UTF_8))) {
      out.println("timestamp_ns,qx,qy,qz,qw,vx,vy,vz,px,py,pz,heading_error_rad,tilt_error_rad");
      for (Pose p : poses) {
        double[] q = p.attitudeXyzw();
        double[] v = p.velocityMps();
        double[] x = p.positionM();
        out.printf(
            "%d,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g%n",
            p.timestampNanos, q[0], q[1], q[2], q[3], v[0], v[1], v[2], x[0], x[1], x[2],
            (double) p.headingErrorRad, (double) p.tiltErrorRad);
      }
    }
  }
}
