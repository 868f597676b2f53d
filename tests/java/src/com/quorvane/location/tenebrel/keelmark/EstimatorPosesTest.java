package com.quorvane.location.tenebrel.keelmark;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import com.quorvane.location.tenebrel.keelmark.examples.PoseRecorder;
import com.quorvane.location.tenebrel.keelmark.examples.SensorLog;
import com.quorvane.location.tenebrel.keelmark.proto.ContinuousMagnetometerFit;
import com.quorvane.location.tenebrel.keelmark.proto.InSituCalibrationConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.InertialEstimatorConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.InertialTraceMetadata;
import com.quorvane.location.tenebrel.keelmark.proto.MagneticFieldParameters;
import com.quorvane.location.tenebrel.keelmark.proto.SensorType;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.Test;

/** Poses and calibrations through the Java API match what the C++ session gives. */
public class EstimatorPosesTest {
  // The simulator's world: 45 uT, dip 1.0 rad, no declination.
  private static final InertialTraceMetadata SIMULATED_FIELD =
      InertialTraceMetadata.newBuilder()
          .setMagneticField(
              MagneticFieldParameters.newBuilder()
                  .setFieldNormUt(45).setInclinationRad(1.0).setDeclinationRad(0))
          .build();
  private static final String[] SIMULATED_FIELD_FLAGS = {
    "--field-norm", "45", "--inclination", "1.0", "--declination", "0"
  };

  @Test
  public void builtInEstimatorGivesTheSessionPoses() throws Exception {
    Path log = Fixtures.motionRecording();
    List<SensorLog.Sample> samples = SensorLog.read(log);
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    assertNotEquals(0, handle);
    RawCallbacks callbacks = RawCallbacks.attach(handle);
    for (SensorLog.Sample s : samples) {
      assertTrue(
          NativeJniWrapper.add3AxisMeasurement(handle, s.sensorType, s.timestampNanos, s.x, s.y,
              s.z));
    }
    NativeJniWrapper.deleteOnlineEstimator(handle);
    Fixtures.assertSamePoses(Fixtures.replay(log, "--preset", "default"), callbacks.poses);
  }

  @Test
  public void callbackArgumentsReachJava() throws Exception {
    List<SensorLog.Sample> samples = SensorLog.read(Fixtures.motionRecording());
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    RawCallbacks callbacks = RawCallbacks.attach(handle);
    long firstGyro = 0;
    long lastGyro = 0;
    int gyros = 0;
    for (SensorLog.Sample s : samples) {
      NativeJniWrapper.add3AxisMeasurement(handle, s.sensorType, s.timestampNanos, s.x, s.y, s.z);
      if (s.sensorType == SensorType.SENSOR_TYPE_GYROSCOPE_RPS.getNumber()) {
        if (gyros++ == 0) firstGyro = s.timestampNanos;
        lastGyro = s.timestampNanos;
      }
    }
    NativeJniWrapper.deleteOnlineEstimator(handle);
    // The filter reports the time of the state it starts from: a sample time.
    assertFalse(callbacks.filterReInits.isEmpty());
    for (long time : callbacks.filterReInits) {
      assertTrue(time >= samples.get(0).timestampNanos);
      assertTrue(time <= samples.get(samples.size() - 1).timestampNanos);
    }
    // The pose rate is a real rate, never above the gyroscope's.
    double gyroRateHz = 1e9 * (gyros - 1) / (lastGyro - firstGyro);
    assertFalse(callbacks.poseRates.isEmpty());
    for (float rate : callbacks.poseRates) {
      assertTrue(rate > 0.1 * gyroRateHz);
      assertTrue(rate <= 1.01 * gyroRateHz);
    }
  }

  /** Also fetches each pose as primitive values into a kept array. */
  static final class ValueCallbacks extends RawCallbacks {
    final double[] values = new double[Pose.VALUE_COUNT];
    final List<Pose> valuePoses = new java.util.ArrayList<>();

    ValueCallbacks(long handle) {
      super(handle);
    }

    @Override
    public void onPoseUpdate() {
      super.onPoseUpdate();
      long timestamp = NativeJniWrapper.getLatestPoseValues(handle, values);
      assertNotEquals(0, timestamp);
      Pose pose = new Pose();
      pose.set(timestamp, values);
      valuePoses.add(pose);
    }
  }

  @Test
  public void batchPushAndPoseValuesGiveTheSessionPoses() throws Exception {
    Path log = Fixtures.motionRecording();
    List<SensorLog.Sample> samples = SensorLog.read(log);
    int n = samples.size();
    int[] types = new int[n];
    long[] times = new long[n];
    float[] values = new float[3 * n];
    for (int i = 0; i < n; ++i) {
      SensorLog.Sample s = samples.get(i);
      types[i] = s.sensorType;
      times[i] = s.timestampNanos;
      values[3 * i] = s.x;
      values[3 * i + 1] = s.y;
      values[3 * i + 2] = s.z;
    }
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    NativeJniWrapper.setMainThreadJniEnv(handle);
    ValueCallbacks callbacks = new ValueCallbacks(handle);
    assertTrue(NativeJniWrapper.registerCallbacks(handle, callbacks));
    NativeJniWrapper.setCallbackThreadJniEnv(handle);
    // Batches of uneven sizes around the library's internal block of 64, and empty ones.
    int[] sizes = {1, 0, 63, 64, 65, 129, 7};
    int first = 0;
    for (int k = 0; first < n; ++k) {
      int count = Math.min(sizes[k % sizes.length], n - first);
      assertEquals(count, NativeJniWrapper.add3AxisMeasurements(handle, types, times, values,
          first, count));
      first += count;
    }
    NativeJniWrapper.deleteOnlineEstimator(handle);
    Fixtures.assertSamePoses(Fixtures.replay(log, "--preset", "default"), callbacks.poses);
    assertEquals(callbacks.poses.size(), callbacks.valuePoses.size());
    for (int i = 0; i < callbacks.poses.size(); ++i) {
      assertEquals(callbacks.poses.get(i).timestampNanos, callbacks.valuePoses.get(i).timestampNanos);
      assertArrayEquals(Fixtures.values(callbacks.poses.get(i)),
          Fixtures.values(callbacks.valuePoses.get(i)), 0.0);
    }
  }

  @Test
  public void configurationBuiltInJavaGivesTheSessionPosesForIt() throws Exception {
    Path log = Fixtures.motionRecording();
    InertialEstimatorConfiguration config = Presets.measurementUpdates();
    Path bytes = Fixtures.tmpDir().resolve("updates.bin");
    Files.write(bytes, config.toByteArray());
    PoseRecorder recorder = new PoseRecorder();
    try (KeelmarkEstimator estimator = KeelmarkEstimator.create(config, recorder)) {
      assertTrue(estimator.configureMetadata(SIMULATED_FIELD));
      assertEquals(0, PoseRecorder.push(estimator, SensorLog.read(log)));
    }
    String[] flags = new String[SIMULATED_FIELD_FLAGS.length + 2];
    flags[0] = "--config";
    flags[1] = bytes.toString();
    System.arraycopy(SIMULATED_FIELD_FLAGS, 0, flags, 2, SIMULATED_FIELD_FLAGS.length);
    Fixtures.assertSamePoses(Fixtures.replay(log, flags), recorder.poses);
    assertTrue(recorder.filterInitialisations >= 1);
    // Measurement updates make a difference: the built-in estimator gives other poses.
    List<Fixtures.CsvPose> builtIn = Fixtures.replay(log, "--preset", "default");
    Fixtures.CsvPose a = builtIn.get(builtIn.size() - 1);
    double[] b = Fixtures.values(recorder.poses.get(recorder.poses.size() - 1));
    double difference = 0;
    for (int k = 0; k < 4; ++k) {
      difference += Math.abs(a.values[k] - b[k]);
    }
    assertTrue(difference > 1e-4);
  }

  @Test
  public void defaultEstimatorRunsTheTunedPresetOfTheTools() throws Exception {
    Path log = Fixtures.motionRecording();
    PoseRecorder recorder = new PoseRecorder();
    try (KeelmarkEstimator estimator = KeelmarkEstimator.createDefault(recorder)) {
      assertTrue(estimator.configureMetadata(SIMULATED_FIELD));
      assertEquals(0, PoseRecorder.push(estimator, SensorLog.read(log)));
    }
    // keelmark-replay without --preset runs the tuned preset too.
    Fixtures.assertSamePoses(Fixtures.replay(log, SIMULATED_FIELD_FLAGS), recorder.poses);
    assertEquals(Presets.nineAxis(), Presets.byName("nine-axis"));
    for (String name : Presets.names()) {
      assertNotNull(name, Presets.byName(name));
    }
    assertEquals(null, Presets.byName("ten-axis"));
    assertNotEquals(Presets.nineAxis(), Presets.nineAxisInsitu());
  }

  @Test
  public void aSavedCalibrationRestoredInTheMetadataGivesTheReplayPosesWithIt() throws Exception {
    // A raw magnetometer, calibrated in the session; the calibration of an earlier session
    // comes back through Calibration.toSensorCalibration in the metadata.
    Path log = Fixtures.simulate("raw", "--script", "still:2,rotate-z:3,figure-eight:4",
        "--seed", "6", "--mag-hard-iron", "30,-20,15");
    InertialEstimatorConfiguration config =
        Presets.measurementUpdates().toBuilder()
            .setInsituCalibration(
                InSituCalibrationConfiguration.newBuilder()
                    .setMagnetometerAlgorithm(1)
                    .setContinuousFit(ContinuousMagnetometerFit.getDefaultInstance()))
            .build();
    Calibration saved = new Calibration();
    saved.setSensorTypeFromInt(3);
    saved.setBias(30.2, -19.9, 15.1);
    saved.quality = 5f;
    saved.timestampNanos = 1;
    InertialTraceMetadata metadata =
        SIMULATED_FIELD.toBuilder().addSensorCalibrations(saved.toSensorCalibration()).build();
    PoseRecorder recorder = new PoseRecorder();
    try (KeelmarkEstimator estimator = KeelmarkEstimator.create(config, recorder)) {
      assertTrue(estimator.configureMetadata(metadata));
      assertEquals(0, PoseRecorder.push(estimator, SensorLog.read(log)));
    }
    Path configFile = Fixtures.tmpDir().resolve("insitu.bin");
    Files.write(configFile, config.toByteArray());
    Path metadataFile = Fixtures.tmpDir().resolve("restored.bin");
    Files.write(metadataFile, metadata.toByteArray());
    Fixtures.assertSamePoses(
        Fixtures.replay(log, "--config", configFile.toString(), "--metadata",
            metadataFile.toString()),
        recorder.poses);
    // The restored offset is in use: without it the heading starts from the raw field.
    Files.write(metadataFile, SIMULATED_FIELD.toByteArray());
    List<Fixtures.CsvPose> unrestored =
        Fixtures.replay(log, "--config", configFile.toString(), "--metadata",
            metadataFile.toString());
    Fixtures.CsvPose a = unrestored.get(unrestored.size() - 1);
    double[] b = Fixtures.values(recorder.poses.get(recorder.poses.size() - 1));
    double difference = 0;
    for (int k = 0; k < 4; ++k) {
      difference += Math.abs(a.values[k] - b[k]);
    }
    assertTrue(difference > 1e-3);
  }

  @Test
  public void latestPoseIsFalseBeforeTheFirstPoseAndAfterStop() throws Exception {
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    RawCallbacks callbacks = RawCallbacks.attach(handle);
    Pose untouched = new Pose();
    untouched.timestampNanos = 42;
    untouched.setAttitude(0.5, 0.5, 0.5, 0.5);
    double[] untouchedValues = {0.5, 0.5, 0.5, 0.5, 0, 0, 0, 0, 0, 0, 0};
    assertFalse(NativeJniWrapper.getLatestPose(handle, untouched));
    assertEquals(0, NativeJniWrapper.getLatestPoseValues(handle, untouchedValues));
    assertEquals(0.5, untouchedValues[0], 0.0);
    assertEquals(42, untouched.timestampNanos);
    assertArrayEquals(new double[] {0.5, 0.5, 0.5, 0.5}, untouched.attitudeXyzw(), 0.0);

    for (SensorLog.Sample s : SensorLog.read(Fixtures.motionRecording())) {
      NativeJniWrapper.add3AxisMeasurement(handle, s.sensorType, s.timestampNanos, s.x, s.y, s.z);
    }
    Pose latest = new Pose();
    assertTrue(NativeJniWrapper.getLatestPose(handle, latest));
    Pose last = callbacks.poses.get(callbacks.poses.size() - 1);
    assertEquals(last.timestampNanos, latest.timestampNanos);
    assertArrayEquals(Fixtures.values(last), Fixtures.values(latest), 0.0);

    NativeJniWrapper.stopOnlineEstimator(handle);
    assertFalse(NativeJniWrapper.getLatestPose(handle, untouched));
    assertEquals(42, untouched.timestampNanos);
    assertEquals(0, NativeJniWrapper.getLatestPoseValues(handle, untouchedValues));
    assertEquals(0.5, untouchedValues[0], 0.0);
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }

  @Test
  public void latestCalibrationBeforeAnyIsTheDefault() {
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    Calibration calibration = new Calibration();
    calibration.setBias(1, 2, 3);
    calibration.setSensorTypeFromInt(3);
    assertTrue(NativeJniWrapper.getLatestCalibration(handle, calibration));
    assertEquals(-1, calibration.timestampNanos);
    assertEquals(Float.POSITIVE_INFINITY, calibration.quality, 0f);
    assertArrayEquals(new double[] {0, 0, 0}, calibration.bias(), 0.0);
    assertEquals(0, calibration.sensorTypeNumber());
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }

  @Test
  public void platformGyroscopeBiasReachesTheCalibrationCallback() throws Exception {
    Path log = Fixtures.simulate("uncalibrated", "--script", "still:2,rotate-z:2", "--seed", "2",
        "--uncalibrated");
    long handle = NativeJniWrapper.newDefaultOnlineEstimator();
    RawCallbacks callbacks = RawCallbacks.attach(handle);
    SensorLog.Sample lastGyro = null;
    for (SensorLog.Sample s : SensorLog.read(log)) {
      if (!s.calibrated) {
        assertTrue(NativeJniWrapper.add3AxisBias(handle, s.sensorType, s.timestampNanos, s.biasX,
            s.biasY, s.biasZ));
        if (s.sensorType == 2) {
          lastGyro = s;
        }
      }
      NativeJniWrapper.add3AxisMeasurement(handle, s.sensorType, s.timestampNanos, s.x, s.y, s.z);
    }
    assertFalse(callbacks.calibrations.isEmpty());
    Calibration gyro = null;
    for (Calibration c : callbacks.calibrations) {
      if (c.sensorTypeNumber() == 2) {
        gyro = c;
      }
    }
    assertNotNull("a gyroscope calibration was called back", gyro);
    assertArrayEquals(
        new double[] {lastGyro.biasX, lastGyro.biasY, lastGyro.biasZ}, gyro.bias(), 1e-6);
    // The query gives the calibration of the last callback.
    Calibration last = callbacks.calibrations.get(callbacks.calibrations.size() - 1);
    Calibration latest = new Calibration();
    assertTrue(NativeJniWrapper.getLatestCalibration(handle, latest));
    assertEquals(last.timestampNanos, latest.timestampNanos);
    assertEquals(last.sensorTypeNumber(), latest.sensorTypeNumber());
    assertArrayEquals(last.bias(), latest.bias(), 0.0);
    NativeJniWrapper.deleteOnlineEstimator(handle);
  }
}
