package com.quorvane.location.tenebrel.keelmark.examples;

import com.quorvane.location.tenebrel.keelmark.proto.AccelerometerFlags;
import com.quorvane.location.tenebrel.keelmark.proto.AttitudeEstimateInitializationParameters;
import com.quorvane.location.tenebrel.keelmark.proto.CalibrationChangeDetectionConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.CalibrationChangeDetectorConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.FilterFlags;
import com.quorvane.location.tenebrel.keelmark.proto.FilterParameters;
import com.quorvane.location.tenebrel.keelmark.proto.InertialEstimatorConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.InertialNavigationFilterConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.MagneticAnomalyDetectionThresholdParameters;
import com.quorvane.location.tenebrel.keelmark.proto.MagnetometerModelFlags;
import com.quorvane.location.tenebrel.keelmark.proto.MeasurementNoiseParameters;
import com.quorvane.location.tenebrel.keelmark.proto.ModelVerifierParameters;
import com.quorvane.location.tenebrel.keelmark.proto.RateChangeParameters;
import com.quorvane.location.tenebrel.keelmark.proto.ReinitializationParameters;
import com.quorvane.location.tenebrel.keelmark.proto.SaturationThresholds;
import com.quorvane.location.tenebrel.keelmark.proto.SensorType;
import com.quorvane.location.tenebrel.keelmark.proto.StateVectorParameters;
import com.quorvane.location.tenebrel.keelmark.proto.StillnessGateParameters;

/**
 * Estimator configurations built in Java with protobuf-java. {@code nine-axis} is the
 * configuration that {@code keelmark-replay --preset nine-axis} uses: the library's built-in
 * filter parameters with measurement updates on and the noise figures of a phone-grade IMU. A
 * test replays one recording with both and requires the same poses, so the two cannot drift
 * apart.
 */
public final class Presets {
  private Presets() {}

  /**
   * Returns a named configuration.
   *
   * @param name {@code default} (empty: built-in values everywhere) or {@code nine-axis}
   * @return the configuration, or {@code null} for an unknown name
   */
  public static InertialEstimatorConfiguration byName(String name) {
    switch (name) {
      case "default":
        return InertialEstimatorConfiguration.getDefaultInstance();
      case "nine-axis":
        return nineAxis();
      default:
        return null;
    }
  }

  /**
   * The library's built-in filter configuration: gyroscope propagation only.
   *
   * @return a builder holding it
   */
  public static InertialNavigationFilterConfiguration.Builder builtInFilter() {
    StateVectorParameters.Builder initial =
        StateVectorParameters.newBuilder()
            .setPositionX(0.1).setPositionY(0.1).setPositionZ(0.1)
            .setVelocityX(0.1).setVelocityY(0.1).setVelocityZ(0.1)
            .setAttitudeX(0.08726646).setAttitudeY(0.08726646).setAttitudeZ(0.08726646)
            .setGyroBiasX(0.001745329).setGyroBiasY(0.001745329).setGyroBiasZ(0.001745329)
            .setMagInclination(0.08726646)
            .setAccelBiasX(9.81e-06).setAccelBiasY(9.81e-06).setAccelBiasZ(9.81e-06);
    StateVectorParameters.Builder process =
        StateVectorParameters.newBuilder()
            .setAttitudeX(0.001745329).setAttitudeY(0.001745329).setAttitudeZ(0.001745329)
            .setGyroBiasX(0.0001745329).setGyroBiasY(0.0001745329).setGyroBiasZ(0.0001745329)
            .setMagInclination(0.0001745329);
    FilterParameters.Builder parameters =
        FilterParameters.newBuilder()
            .setInitialStateUncertaintiesParameters(initial)
            .setProcessNoiseParameters(process)
            .setMeasurementNoiseParameters(
                MeasurementNoiseParameters.newBuilder()
                    .setAccelStddev(1.0f).setMagStddev(9.0f)
                    .setPositionStddev(0.1f).setVelocityStddev(0.25f))
            .setMagneticAnomalyDetectionThresholParameters(
                MagneticAnomalyDetectionThresholdParameters.newBuilder()
                    .setExitThreshold(0.6f).setEnterThreshold(0.8f))
            .setAttitudeEstimateInitializationParameters(
                AttitudeEstimateInitializationParameters.newBuilder()
                    .setMinAccelSamples(1).setTimeoutNs(100).setMinAccelSamplesForCovariance(5)
                    .setMaxMagNormDeviationPercent(25.0f).setMaxMagNormRange(10.0f))
            .setReinitializationParameters(
                ReinitializationParameters.newBuilder()
                    .setMaxMagInvalidRatio(0.5f)
                    .setChangeDetection(
                        CalibrationChangeDetectionConfiguration.newBuilder()
                            .addDetectors(
                                CalibrationChangeDetectorConfiguration.newBuilder()
                                    .setSensorType(SensorType.SENSOR_TYPE_MAGNETOMETER_UT)
                                    .setBiasChangeThreshold(0.1f)))
                    .setStillnessGate(
                        StillnessGateParameters.newBuilder()
                            .setMaxGyroNormMean(5.0f).setGyroNormVarianceCenter(4.0f)
                            .setGyroNormVarianceHalfWidth(0.4f).setMinStillnessScore(0.5f))
                    .setGyroRateChangeParameters(
                        RateChangeParameters.newBuilder()
                            .setMaxGapS(1.0f).setRelativeChangeThreshold(0.1f)))
            .setModelVerifier(
                ModelVerifierParameters.newBuilder().setAccelForceValidNormDeviation(0.03f));
    FilterFlags.Builder flags =
        FilterFlags.newBuilder()
            .setMagnetometerFlags(
                MagnetometerModelFlags.newBuilder()
                    .setNormalizeMeasurement(true).setUseNoiseAdapter(true))
            .setAccelFlags(AccelerometerFlags.newBuilder().setNormalizeAccel(true));
    return InertialNavigationFilterConfiguration.newBuilder()
        .setUpdateMode(1).setAuxMode2(1).setAuxMode3(2).setDynamicsModelType(1).setAuxMode5(1)
        .setFilterParameters(parameters)
        .setFilterFlags(flags);
  }

  /**
   * Measurement updates with the accelerometer and the magnetometer on top of the built-in
   * filter parameters, tuned for a phone-grade IMU.
   *
   * @return the configuration
   */
  public static InertialEstimatorConfiguration nineAxis() {
    InertialNavigationFilterConfiguration.Builder filter =
        builtInFilter().setUpdateMode(2).setDynamicsModelType(2);
    FilterParameters.Builder parameters = filter.getFilterParametersBuilder();
    // Wait for a magnetometer sample, so that the first heading comes from the field.
    parameters.getAttitudeEstimateInitializationParametersBuilder().setMinMagSamples(1);
    // Gyroscope white noise about 0.013 deg/s/sqrt(Hz), bias random walk 4e-6 rad/s/sqrt(s);
    // accelerometer 0.4 m/s^2, magnetometer 0.8 uT, 1.9 uT for its outlier test.
    parameters.getProcessNoiseParametersBuilder()
        .setAttitudeX(2.3e-4).setAttitudeY(2.3e-4).setAttitudeZ(2.3e-4)
        .setGyroBiasX(4e-6).setGyroBiasY(4e-6).setGyroBiasZ(4e-6)
        .setMagInclination(1.7e-5);
    parameters.getMeasurementNoiseParametersBuilder().setAccelStddev(0.4f).setMagStddev(0.8f);
    parameters.setNisNoiseParameters(MeasurementNoiseParameters.newBuilder().setMagStddev(1.9f));
    // Heading-only magnetometer model with its verifier and noise adapter; the accelerometer
    // verified against the gravity norm.
    FilterFlags.Builder flags = filter.getFilterFlagsBuilder();
    flags.getMagnetometerFlagsBuilder()
        .setModelType(1).setNormalizeMeasurement(true).setUseNisVerifier(true)
        .setUseNoiseAdapter(true);
    flags.getAccelFlagsBuilder().setNormalizeAccel(true).setUseAccelVerifier(true);
    // Sensor ranges of a typical phone IMU: 16 g, 2000 deg/s, 4900 uT.
    parameters.setSaturationThresholds(
        SaturationThresholds.newBuilder()
            .setAccelThreshold(156.9f).setGyroThreshold(34.9f).setMagThreshold(4900.f));
    parameters.getModelVerifierBuilder().setMinMagNorm(10.f).setMaxMagNorm(80.f);
    return InertialEstimatorConfiguration.newBuilder()
        .setInertialNavigationFilterConfiguration(filter)
        .build();
  }
}
