package com.quorvane.location.tenebrel.keelmark;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/** Recordings, C++ replays and comparisons shared by the JVM tests. */
final class Fixtures {
  private Fixtures() {}

  /** A pose as keelmark-replay writes it: time and the eleven numbers after it. */
  static final class CsvPose {
    final long timestampNanos;
    final double[] values;

    CsvPose(long timestampNanos, double[] values) {
      this.timestampNanos = timestampNanos;
      this.values = values;
    }
  }

  static Path tmpDir() throws IOException {
    Path dir = Paths.get(System.getProperty("keelmark.tmp"));
    Files.createDirectories(dir);
    return dir;
  }

  static void run(String... command) throws IOException, InterruptedException {
    Process process =
        new ProcessBuilder(command).redirectErrorStream(true).start();
    byte[] output = process.getInputStream().readAllBytes();
    int status = process.waitFor();
    assertEquals(
        String.join(" ", command) + "\n" + new String(output, StandardCharsets.UTF_8), 0, status);
  }

  /** Writes a recording of a scripted motion (with truth beside it) unless it exists. */
  static Path simulate(String name, String... options) throws IOException, InterruptedException {
    Path log = tmpDir().resolve(name + ".log");
    if (!Files.exists(log)) {
      List<String> command = new ArrayList<>();
      command.add(System.getProperty("keelmark.simulate"));
      // No meta.json: the replays of these recordings run with the field the Java side gives.
      command.addAll(Arrays.asList("--out", log.toString(), "--no-meta-json", "--truth",
          tmpDir().resolve(name + "_truth.csv").toString()));
      command.addAll(Arrays.asList(options));
      run(command.toArray(new String[0]));
    }
    return log;
  }

  /** A short recording with rotations and a figure of eight, at 100 Hz (magnetometer 50 Hz). */
  static Path motionRecording() throws IOException, InterruptedException {
    return simulate("motion", "--script", "still:2,rotate-z:3,figure-eight:4,rotate-x:2",
        "--seed", "5");
  }

  /** Replays a recording through the C++ session with keelmark-replay. */
  static List<CsvPose> replay(Path log, String... options)
      throws IOException, InterruptedException {
    Path out = Files.createTempFile(tmpDir(), "replay", ".csv");
    List<String> command = new ArrayList<>();
    command.add(System.getProperty("keelmark.replay"));
    command.addAll(Arrays.asList("--log", log.toString(), "--out", out.toString()));
    command.addAll(Arrays.asList(options));
    run(command.toArray(new String[0]));
    List<CsvPose> poses = new ArrayList<>();
    List<String> lines = Files.readAllLines(out, StandardCharsets.UTF_8);
    for (String line : lines.subList(1, lines.size())) {
      String[] items = line.split(",");
      double[] values = new double[items.length - 1];
      for (int i = 1; i < items.length; ++i) {
        values[i - 1] = Double.parseDouble(items[i]);
      }
      poses.add(new CsvPose(Long.parseLong(items[0]), values));
    }
    Files.delete(out);
    return poses;
  }

  /** The same numbers keelmark-replay writes for a pose. */
  static double[] values(Pose pose) {
    double[] q = pose.attitudeXyzw();
    double[] v = pose.velocityMps();
    double[] p = pose.positionM();
    return new double[] {
      q[0], q[1], q[2], q[3], v[0], v[1], v[2], p[0], p[1], p[2], pose.headingErrorRad,
      pose.tiltErrorRad
    };
  }

  /**
   * Requires the same poses in the same order; the C++ figures carry nine significant digits,
   * so the numbers are compared to that precision.
   */
  static void assertSamePoses(List<CsvPose> expected, List<Pose> actual) {
    assertTrue("no poses to compare", expected.size() > 10);
    assertEquals("pose count", expected.size(), actual.size());
    for (int i = 0; i < expected.size(); ++i) {
      CsvPose e = expected.get(i);
      Pose a = actual.get(i);
      assertEquals("time of pose " + i, e.timestampNanos, a.timestampNanos);
      double[] values = values(a);
      for (int k = 0; k < values.length; ++k) {
        double tolerance = 1e-8 * Math.max(1.0, Math.abs(e.values[k]));
        assertEquals("pose " + i + " value " + k, e.values[k], values[k], tolerance);
      }
    }
  }

  /** Runs {@code body} and returns what the library logged meanwhile. */
  static String captureLog(Runnable body) {
    assertTrue(NativeTestSupport.startLogCapture());
    String log;
    try {
      body.run();
    } finally {
      System.err.flush();
      log = NativeTestSupport.stopLogCapture();
    }
    return log;
  }

  /** Number of occurrences of {@code text} in {@code log}. */
  static int count(String log, String text) {
    int n = 0;
    for (int i = log.indexOf(text); i >= 0; i = log.indexOf(text, i + text.length())) {
      ++n;
    }
    return n;
  }
}
