package com.quorvane.location.tenebrel.keelmark;

import com.google.protobuf.InvalidProtocolBufferException;
import com.quorvane.location.tenebrel.keelmark.proto.AccelerometerFlags;
import com.quorvane.location.tenebrel.keelmark.proto.FilterFlags;
import com.quorvane.location.tenebrel.keelmark.proto.InertialEstimatorConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.InertialNavigationFilterConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.MagnetometerModelFlags;
import java.io.IOException;
import java.io.InputStream;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * The library's named configurations. The tuned presets ({@code nine-axis}, {@code
 * nine-axis-insitu}) are the ones the C++ library and its tools build under the same names; this
 * jar carries their message bytes.
 *
 * <pre>{@code
 * KeelmarkEstimator estimator = KeelmarkEstimator.create(Presets.nineAxis(), listener);
 * }</pre>
 */
public final class Presets {
  private static final List<String> NAMES =
      Collections.unmodifiableList(
          Arrays.asList("default", "nine-axis", "nine-axis-insitu", "updates"));

  private Presets() {}

  /**
   * Returns the names {@link #byName} knows.
   *
   * @return {@code default}, {@code nine-axis}, {@code nine-axis-insitu} and {@code updates}
   */
  public static List<String> names() {
    return NAMES;
  }

  /**
   * Returns a named configuration.
   *
   * @param name {@code nine-axis} ({@link #nineAxis}), {@code nine-axis-insitu} ({@link
   *     #nineAxisInsitu}), {@code default} ({@link #builtIn}) or {@code updates} ({@link
   *     #measurementUpdates})
   * @return the configuration, or {@code null} for an unknown name
   */
  public static InertialEstimatorConfiguration byName(String name) {
    switch (name) {
      case "default":
        return builtIn();
      case "nine-axis":
        return nineAxis();
      case "nine-axis-insitu":
        return nineAxisInsitu();
      case "updates":
        return measurementUpdates();
      default:
        return null;
    }
  }

  /**
   * The tuned preset: accelerometer and magnetometer measurement updates with the noise figures
   * and motion adaptation chosen on real hand-held recordings. The one to start with.
   *
   * @return the configuration
   */
  public static InertialEstimatorConfiguration nineAxis() {
    return read("nine-axis");
  }

  /**
   * The tuned preset with the magnetometer calibrated in the session by sphere fits over diverse
   * orientations, for magnetometers that the platform does not calibrate.
   *
   * @return the configuration
   */
  public static InertialEstimatorConfiguration nineAxisInsitu() {
    return read("nine-axis-insitu");
  }

  /**
   * The empty configuration: the library's built-in values everywhere, in which the filter only
   * propagates the attitude with the gyroscope (no measurement updates, so tilt and heading
   * drift).
   *
   * @return the configuration
   */
  public static InertialEstimatorConfiguration builtIn() {
    return InertialEstimatorConfiguration.getDefaultInstance();
  }

  /**
   * Accelerometer and magnetometer measurement updates on the built-in filter parameters, built
   * in Java: the filter takes every parameter message that is absent here from its built-in
   * configuration. The magnetometer corrects the heading only, with its outlier test and noise
   * adapter; the accelerometer is verified against the gravity norm. Untuned: {@link #nineAxis}
   * estimates better.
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

  private static InertialEstimatorConfiguration read(String name) {
    try (InputStream in = Presets.class.getResourceAsStream("presets/" + name + ".bin")) {
      if (in == null) {
        throw new IllegalStateException("keelmark: preset " + name + " is missing from the jar");
      }
      return InertialEstimatorConfiguration.parseFrom(in.readAllBytes());
    } catch (InvalidProtocolBufferException e) {
      throw new IllegalStateException("keelmark: preset " + name + " in the jar is damaged", e);
    } catch (IOException e) {
      throw new IllegalStateException("keelmark: preset " + name + " cannot be read", e);
    }
  }
}
