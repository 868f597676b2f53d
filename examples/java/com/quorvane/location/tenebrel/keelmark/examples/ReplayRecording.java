package com.quorvane.location.tenebrel.keelmark.examples;

import com.google.protobuf.InvalidProtocolBufferException;
import com.quorvane.location.tenebrel.keelmark.KeelmarkEstimator;
import com.quorvane.location.tenebrel.keelmark.Presets;
import com.quorvane.location.tenebrel.keelmark.proto.InertialEstimatorConfiguration;
import com.quorvane.location.tenebrel.keelmark.proto.InertialTraceMetadata;
import com.quorvane.location.tenebrel.keelmark.proto.MagneticFieldParameters;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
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
 *     --log sensors.log --truth truth.csv [--preset NAME | --config FILE] \
 *     --field-norm 44 --inclination 1.2 --declination 0 [--out poses.csv]
 * </pre>
 *
 * <p>{@code --preset} picks one of {@link Presets} ({@code nine-axis} by default); {@code
 * --config} reads message bytes, for instance as {@code keelmark-config} writes them. Exit status:
 * 0 done, 1 no pose was published, 2 bad command line or input.
 */
public final class ReplayRecording {
  private static final String USAGE =
      "usage: ReplayRecording --log SENSORS.log [--truth TRUTH.csv] [--preset "
          + String.join("|", Presets.names())
          + "]\n"
          + "    [--config FILE] [--field-norm UT] [--inclination RAD] [--declination RAD]\n"
          + "    [--out POSES.csv]";

  private ReplayRecording() {}

  /**
   * Runs the example; bad input ends it with a reason and a non-zero exit status.
   *
   * @param args the command line
   */
  public static void main(String[] args) {
    try {
      System.exit(run(args));
    } catch (NoSuchFileException e) {
      fail(e.getMessage() + ": cannot open: no such file");
    } catch (IOException e) {
      fail(e.getMessage());
    } catch (IllegalArgumentException e) {
      // A number flag that is not a number, or a configuration the library refuses.
      fail(e.getMessage());
    }
  }

  private static int run(String[] args) throws IOException {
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
      byte[] bytes = Files.readAllBytes(path(flags, "config"));
      if (bytes.length == 0) {
        // What a failed encoding leaves behind, not the built-in configuration anybody meant.
        fail(flags.get("config") + ": empty file, not a configuration (--preset default is the "
            + "built-in one)");
      }
      try {
        config = InertialEstimatorConfiguration.parseFrom(bytes);
      } catch (InvalidProtocolBufferException e) {
        throw new IOException(
            flags.get("config") + ": not a valid InertialEstimatorConfiguration message", e);
      }
    } else {
      config = Presets.byName(flags.getOrDefault("preset", "nine-axis"));
      if (config == null) {
        fail("unknown preset " + flags.get("preset"));
      }
    }

    List<SensorLog.Sample> samples = SensorLog.read(path(flags, "log"));
    if (samples.isEmpty()) {
      fail(flags.get("log") + ": no samples of a supported sensor type");
    }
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
    if (recorder.poses.isEmpty()) {
      System.err.println(
          "ReplayRecording: no pose was published (are the samples in time order?)");
      return 1;
    }
    return 0;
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
