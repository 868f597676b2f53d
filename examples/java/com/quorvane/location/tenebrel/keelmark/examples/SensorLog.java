package com.quorvane.location.tenebrel.keelmark.examples;

import java.io.BufferedReader;
import java.io.IOException;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Reads recordings in the library's sensor-log text format, one sample a line:
 * {@code timestamp_ns,s,android_type,name,timestamp_ns,x,y,z,bias_x,bias_y,bias_z,accuracy,}.
 */
public final class SensorLog {
  /** One sample, with the library's sensor type number. */
  public static final class Sample {
    /** {@code SensorType} number: 1 accelerometer, 2 gyroscope, 3 magnetometer. */
    public final int sensorType;
    /** Whether the platform had already removed the bias. */
    public final boolean calibrated;
    /** Sample time, ns. */
    public final long timestampNanos;
    /** The three values. */
    public final float x;
    /** The three values. */
    public final float y;
    /** The three values. */
    public final float z;
    /** The platform's bias estimate (uncalibrated samples). */
    public final float biasX;
    /** The platform's bias estimate (uncalibrated samples). */
    public final float biasY;
    /** The platform's bias estimate (uncalibrated samples). */
    public final float biasZ;

    Sample(int sensorType, boolean calibrated, long timestampNanos, float[] v) {
      this.sensorType = sensorType;
      this.calibrated = calibrated;
      this.timestampNanos = timestampNanos;
      x = v[0];
      y = v[1];
      z = v[2];
      biasX = v[3];
      biasY = v[4];
      biasZ = v[5];
    }
  }

  private SensorLog() {}

  /**
   * Reads every line of a file. Lines of Android types the library does not read are skipped.
   *
   * @param path the file
   * @return the samples in file order
   * @throws IOException when the file cannot be read or a line is malformed (the message names
   *     the line)
   */
  public static List<Sample> read(Path path) throws IOException {
    List<Sample> samples = new ArrayList<>();
    try (BufferedReader in = Files.newBufferedReader(path, StandardCharsets.UTF_8)) {
      String line;
      int number = 0;
      while ((line = readLine(in, path, number + 1)) != null) {
        ++number;
        if (line.isEmpty()) {
          continue;
        }
        try {
          Sample sample = parse(line);
          if (sample != null) {
            samples.add(sample);
          }
        } catch (IllegalArgumentException e) {
          throw new IOException(path + ":" + number + ": " + e.getMessage(), e);
        }
      }
    }
    return samples;
  }

  private static String readLine(BufferedReader in, Path path, int number) throws IOException {
    try {
      return in.readLine();
    } catch (CharacterCodingException e) {
      throw new IOException(path + ":" + number + ": not text (a binary file?)", e);
    }
  }

  private static Sample parse(String line) {
    String[] items = line.split(",", -1);
    int count = items.length;
    if (count > 0 && items[count - 1].isEmpty()) {
      --count;
    }
    if (count != 12 || !items[1].equals("s")) {
      throw new IllegalArgumentException("not a sensor-log line");
    }
    long timestamp = Long.parseLong(items[0]);
    int androidType = Integer.parseInt(items[2]);
    float[] values = new float[6];
    for (int i = 0; i < 6; ++i) {
      values[i] = Float.parseFloat(items[5 + i]);
    }
    switch (androidType) {
      case 1:
      case 35:
        return new Sample(1, true, timestamp, values);
      case 4:
        return new Sample(2, true, timestamp, values);
      case 16:
        return new Sample(2, false, timestamp, values);
      case 2:
        return new Sample(3, true, timestamp, values);
      case 14:
        return new Sample(3, false, timestamp, values);
      default:
        return null;
    }
  }
}
