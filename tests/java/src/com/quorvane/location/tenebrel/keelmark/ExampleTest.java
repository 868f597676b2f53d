package com.quorvane.location.tenebrel.keelmark;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import org.junit.Test;

/** The Java example run as a user runs it: its exit status and messages for good and bad input. */
public class ExampleTest {
  private static final class Result {
    final int status;
    final String out;
    final String err;

    Result(int status, String out, String err) {
      this.status = status;
      this.out = out;
      this.err = err;
    }
  }

  private static Result runExample(String... args) throws Exception {
    Path dir = Fixtures.tmpDir();
    Path out = dir.resolve("example.out");
    Path err = dir.resolve("example.err");
    List<String> command = new ArrayList<>();
    command.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
    command.add("-Dkeelmark.library=" + System.getProperty("keelmark.library"));
    command.add("-cp");
    command.add(System.getProperty("java.class.path"));
    command.add("com.quorvane.location.tenebrel.keelmark.examples.ReplayRecording");
    command.addAll(Arrays.asList(args));
    Process process =
        new ProcessBuilder(command)
            .redirectOutput(out.toFile())
            .redirectError(err.toFile())
            .start();
    int status = process.waitFor();
    return new Result(
        status,
        new String(Files.readAllBytes(out), StandardCharsets.UTF_8),
        new String(Files.readAllBytes(err), StandardCharsets.UTF_8));
  }

  @Test
  public void exitStatusTellsWhetherTheRunGaveAnAnswer() throws Exception {
    Path log = Fixtures.motionRecording();
    Path truth = Fixtures.tmpDir().resolve("motion_truth.csv");
    Path dir = Fixtures.tmpDir();
    List<String> lines = Files.readAllLines(log, StandardCharsets.UTF_8);
    Collections.reverse(lines);
    Files.write(dir.resolve("reversed.log"), lines, StandardCharsets.UTF_8);
    Files.write(dir.resolve("empty.log"), new byte[0]);
    byte[] binary = new byte[4096];
    for (int i = 0; i < binary.length; ++i) {
      binary[i] = (byte) (i * 131 + 7);
    }
    Files.write(dir.resolve("binary.log"), binary);
    Files.write(dir.resolve("empty.bin"), new byte[0]);

    Object[][] cases = {
      // name, arguments, exit status, text expected in the output (0) or on standard error
      {"a recording with its truth", new String[] {"--log", log.toString(), "--truth",
          truth.toString()}, 0, "RMSE (deg):"},
      {"an empty log", new String[] {"--log", dir.resolve("empty.log").toString()}, 2,
          "empty.log: no samples of a supported sensor type"},
      {"a reversed log", new String[] {"--log", dir.resolve("reversed.log").toString()}, 1,
          "no pose was published"},
      {"a binary log", new String[] {"--log", dir.resolve("binary.log").toString()}, 2,
          "binary.log:1: not text (a binary file?)"},
      {"a missing log", new String[] {"--log", dir.resolve("none.log").toString()}, 2,
          "none.log: cannot open: no such file"},
      {"an empty configuration", new String[] {"--log", log.toString(), "--config",
          dir.resolve("empty.bin").toString()}, 2, "empty.bin: empty file, not a configuration"},
      {"a field that is not a number", new String[] {"--log", log.toString(), "--field-norm",
          "45uT"}, 2, "ReplayRecording: "},
      {"an unknown preset", new String[] {"--log", log.toString(), "--preset", "ten-axis"}, 2,
          "unknown preset ten-axis"},
    };
    for (Object[] c : cases) {
      String name = (String) c[0];
      Result r = runExample((String[]) c[1]);
      int status = (Integer) c[2];
      String expected = (String) c[3];
      assertEquals(name + ": " + r.err, status, r.status);
      String where = status == 0 ? r.out : r.err;
      assertTrue(name + ": " + where, where.contains(expected));
      assertFalse(name + " printed a stack trace: " + r.err, r.err.contains("\tat "));
    }
  }
}
