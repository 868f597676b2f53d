package com.quorvane.location.tenebrel.keelmark.examples;

import com.quorvane.location.tenebrel.keelmark.proto.AccelerometerFlags;
import com.quorvane.location.tenebrel.keelmark.proto.FilterFlags;
import com.quorvane.location.tenebrel.keelmark.proto.InertialEstimatorConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.InertialNavigationFilterConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.MagnetometerModelFlags;

/**
 * Estimator configurations built in Java with protobuf-java. The tuned presets of the library
 * are not repeated here: {@code keelmark-config --preset nine-axis --out FILE} writes them, and
 * the example reads such bytes with {@code --config FILE}.
 */
public final class Presets {
  private Presets() {}

  /**
   * Returns a named configuration.
   *
   * @param name {@code default} (empty: built-in values everywhere) or {@code updates}
   * @return the configuration, or {@code null} for an unknown name
   */
  public static InertialEstimatorConfiguration byName(String name) {
    switch (name) {
      case "default":
        return InertialEstimatorConfiguration.getDefaultInstance();
      case "updates":
        return measurementUpdates();
      default:
        return null;
    }
  }

  /**
   * Accelerometer and magnetometer measurement updates on the built-in filter parameters: the
   * filter takes every parameter message that is absent here from its built-in configuration.
   * The magnetometer corrects the heading only, with its outlier test and noise adapter; the
   * accelerometer is verified against the gravity norm.
   *
   * @return the configuration
   */
  public static InertialEstimatorConfiguration measurementUpdates() {
    FilterFlags flags =
        FilterFlags.newBuilder()
            .setMagnetometerFlags(
                MagnetometerModelFlags.newBuilder()
                    .setModelType(1)
                    .setNormalizeMeasurement(true)
                    .setUseNisVerifier(true)
                    .setUseNoiseAdapter(true))
            .setAccelFlags(
                AccelerometerFlags.newBuilder().setNormalizeAccel(true).setUseAccelVerifier(true))
            .build();
    InertialNavigationFilterConfiguration filter =
        InertialNavigationFilterConfiguration.newBuilder()
            .setUpdateMode(2) // measurement updates on
            .setDynamicsModelType(2) // attitude dynamics
            .setFilterFlags(flags)
            .build();
    return InertialEstimatorConfiguration.newBuilder()
        .setInertialNavigationFilterConfiguration(filter)
        .build();
  }
}
