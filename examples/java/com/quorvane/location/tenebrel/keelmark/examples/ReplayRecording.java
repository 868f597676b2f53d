package com.quorvane.location.tenebrel.keelmark.examples;

import com.quorvane.location.tenebrel.keelmark.KeelmarkEstimator;
import com.quorvane.location.tenebrel.keelmark.proto.InertialEstimatorConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.InertialTraceMetadata;
import com.quorvane.location.tenebrel.keelmark.proto.MagneticFieldParameters;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Command-line example: pushes a sensor-log recording through an estimator from Java and prints
 * the accuracy against a truth file.
 *
 * <pre>
 * java -Dkeelmark.library=build/jni/libkeelmark.so \
 *     -cp build/java/keelmark.jar:build/examples/java/keelmark-examples.jar:/usr/share/java/protobuf.jar \
 *     com.quorvane.location.tenebrel.keelmark.examples.ReplayRecording \
 *     --log sensors.log --truth truth.csv [--preset default|updates | --config FILE] \
 *     --field-norm 44 --inclination 1.2 --declination 0 [--out poses.csv]
 * </pre>
 *
 * <p>{@code --preset} picks a configuration built in Java ({@link Presets}; {@code updates} by
 * default); {@code --config} reads message bytes, for instance the library's tuned preset as
 * {@code keelmark-config --preset nine-axis --out nine-axis.bin} writes it.
 */
public final class ReplayRecording {
  private static final String USAGE =
      "usage: ReplayRecording --log SENSORS.log [--truth TRUTH.csv] [--preset default|updates]\n"
          + "    [--config FILE] [--field-norm UT] [--inclination RAD] [--declination RAD]\n"
          + "    [--out POSES.csv]";

  private ReplayRecording() {}

  /**
   * Runs the example.
   *
   * @param args the command line
   * @throws IOException when a file cannot be read or written
   */
  public static void main(String[] args) throws IOException {
    Map<String, String> flags = new HashMap<>();
    for (int i = 0; i < args.length; i += 2) {
      if (!args[i].startsWith("--") || i + 1 >= args.length) {
        fail("bad argument " + args[i] + "\n" + USAGE);
      }
      flags.put(args[i].substring(2), args[i + 1]);
    }
    if (!flags.containsKey("log")) {
      fail(USAGE);
    }
    InertialEstimatorConfiguration config;
    if (flags.containsKey("config")) {
      config = InertialEstimatorConfiguration.parseFrom(Files.readAllBytes(path(flags, "config")));
    } else {
      config = Presets.byName(flags.getOrDefault("preset", "updates"));
      if (config == null) {
        fail("unknown preset " + flags.get("preset"));
      }
    }

    List<SensorLog.Sample> samples = SensorLog.read(path(flags, "log"));
    PoseRecorder recorder = new PoseRecorder();
    long start = System.nanoTime();
    int refused;
    try (KeelmarkEstimator estimator = KeelmarkEstimator.create(config, recorder)) {
      InertialTraceMetadata metadata = metadata(flags);
      if (metadata != null && !estimator.configureMetadata(metadata)) {
        fail("the estimator refused the metadata");
      }
      refused = PoseRecorder.push(estimator, samples);
    }
    double seconds = (System.nanoTime() - start) * 1e-9;

    System.out.printf("recording:          %s%n", flags.get("log"));
    System.out.printf("samples pushed:     %d (%d refused)%n", samples.size(), refused);
    System.out.printf("poses:              %d%n", recorder.poses.size());
    System.out.printf(
        "re-initialisations: %d%n", Math.max(0, recorder.filterInitialisations - 1));
    System.out.printf("calibrations:       %d%n", recorder.calibrations.size());
    System.out.printf(
        "run time:           %.3f s (%.0f samples/s)%n", seconds, samples.size() / seconds);
    if (flags.containsKey("out")) {
      recorder.writeCsv(path(flags, "out"));
    }
    if (flags.containsKey("truth")) {
      Truth.Errors e =
          Truth.compare(recorder.timestamps(), recorder.attitudes(), Truth.read(path(flags, "truth")));
      System.out.printf("truth rows matched: %d%n", e.matchedRows);
      System.out.printf(
          "RMSE (deg):         total %.3f, heading %.3f, inclination %.3f%n",
          e.totalDeg, e.headingDeg, e.inclinationDeg);
    }
  }

  private static InertialTraceMetadata metadata(Map<String, String> flags) {
    MagneticFieldParameters.Builder field = MagneticFieldParameters.newBuilder();
    if (flags.containsKey("field-norm")) {
      field.setFieldNormUt(Double.parseDouble(flags.get("field-norm")));
    }
    if (flags.containsKey("inclination")) {
      field.setInclinationRad(Double.parseDouble(flags.get("inclination")));
    }
    if (flags.containsKey("declination")) {
      field.setDeclinationRad(Double.parseDouble(flags.get("declination")));
    }
    MagneticFieldParameters built = field.build();
    if (built.equals(MagneticFieldParameters.getDefaultInstance())) {
      return null;
    }
    return InertialTraceMetadata.newBuilder().setMagneticField(built).build();
  }

  private static Path path(Map<String, String> flags, String name) {
    return Paths.get(flags.get(name));
  }

  private static void fail(String message) {
    System.err.println("ReplayRecording: " + message);
    System.exit(2);
  }
}
