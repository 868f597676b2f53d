package com.quorvane.location.tenebrel.keelmark.examples;

import java.io.BufferedReader;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Ground-truth attitude files ({@code timestamp_ns,qw,qx,qy,qz,moving}) and the attitude error
 * of a pose series against them. For an estimate q_est and the truth q_true (body to world),
 * q_err = q_est * inverse(q_true); total = 2 acos(|w|), heading = 2 atan(|z / w|), inclination =
 * 2 acos(sqrt(w^2 + z^2)); each RMSE runs over the moving rows with finite truth, each matched
 * with the latest pose at or before its time.
 */
public final class Truth {
  /** One truth row; the quaternion is w, x, y, z and NaN where there is no truth. */
  public static final class Row {
    final long timestampNanos;
    final double[] wxyz;
    final boolean moving;

    Row(long timestampNanos, double[] wxyz, boolean moving) {
      this.timestampNanos = timestampNanos;
      this.wxyz = wxyz;
      this.moving = moving;
    }
  }

  /** RMSE figures in degrees and the number of rows that entered them. */
  public static final class Errors {
    /** Rows that entered the RMSE. */
    public int matchedRows;
    /** Total attitude error, degrees. */
    public double totalDeg = Double.NaN;
    /** Heading error, degrees. */
    public double headingDeg = Double.NaN;
    /** Inclination error, degrees. */
    public double inclinationDeg = Double.NaN;
  }

  private Truth() {}

  /**
   * Reads a truth file.
   *
   * @param path the file
   * @return its rows
   * @throws IOException when the file cannot be read or is malformed
   */
  public static List<Row> read(Path path) throws IOException {
    List<Row> rows = new ArrayList<>();
    try (BufferedReader in = Files.newBufferedReader(path, StandardCharsets.UTF_8)) {
      String header = in.readLine();
      if (header == null || !header.trim().equals("timestamp_ns,qw,qx,qy,qz,moving")) {
        throw new IOException(path + ":1: expected the header timestamp_ns,qw,qx,qy,qz,moving");
      }
      String line;
      int number = 1;
      while ((line = in.readLine()) != null) {
        ++number;
        if (line.isEmpty()) {
          continue;
        }
        String[] items = line.trim().split(",");
        if (items.length != 6) {
          throw new IOException(path + ":" + number + ": expected six items");
        }
        try {
          double[] q = new double[4];
          for (int i = 0; i < 4; ++i) {
            String item = items[1 + i];
            q[i] = item.equalsIgnoreCase("nan") ? Double.NaN : Double.parseDouble(item);
          }
          rows.add(new Row(Long.parseLong(items[0]), q, items[5].equals("1")));
        } catch (NumberFormatException e) {
          throw new IOException(path + ":" + number + ": " + e.getMessage(), e);
        }
      }
    }
    return rows;
  }

  /**
   * Compares poses with the truth.
   *
   * @param timestamps pose times, ns, non-decreasing
   * @param xyzw pose attitudes, x, y, z, w, one per time
   * @param rows the truth
   * @return the RMSE figures
   */
  public static Errors compare(long[] timestamps, double[][] xyzw, List<Row> rows) {
    double total = 0;
    double heading = 0;
    double inclination = 0;
    Errors errors = new Errors();
    int pose = -1;
    for (Row row : rows) {
      while (pose + 1 < timestamps.length && timestamps[pose + 1] <= row.timestampNanos) {
        ++pose;
      }
      if (!row.moving || pose < 0 || Double.isNaN(row.wxyz[0])) {
        continue;
      }
      double[] e = errorQuaternion(xyzw[pose], row.wxyz);
      double w = Math.abs(e[0]);
      total += square(2 * Math.acos(Math.min(1.0, w)));
      heading += square(2 * Math.atan(Math.abs(e[3] / e[0])));
      inclination +=
          square(2 * Math.acos(Math.min(1.0, Math.sqrt(e[0] * e[0] + e[3] * e[3]))));
      ++errors.matchedRows;
    }
    if (errors.matchedRows > 0) {
      errors.totalDeg = Math.toDegrees(Math.sqrt(total / errors.matchedRows));
      errors.headingDeg = Math.toDegrees(Math.sqrt(heading / errors.matchedRows));
      errors.inclinationDeg = Math.toDegrees(Math.sqrt(inclination / errors.matchedRows));
    }
    return errors;
  }

  private static double square(double v) {
    return v * v;
  }

  // q_est * inverse(q_true), both normalised; the result is w, x, y, z.
  private static double[] errorQuaternion(double[] estXyzw, double[] trueWxyz) {
    double[] a = normalised(new double[] {estXyzw[3], estXyzw[0], estXyzw[1], estXyzw[2]});
    double[] b = normalised(trueWxyz.clone());
    double bw = b[0];
    double bx = -b[1];
    double by = -b[2];
    double bz = -b[3];
    return new double[] {
      a[0] * bw - a[1] * bx - a[2] * by - a[3] * bz,
      a[0] * bx + a[1] * bw + a[2] * bz - a[3] * by,
      a[0] * by - a[1] * bz + a[2] * bw + a[3] * bx,
      a[0] * bz + a[1] * by - a[2] * bx + a[3] * bw
    };
  }

  private static double[] normalised(double[] q) {
    double n = Math.sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int i = 0; i < 4; ++i) {
      q[i] /= n;
    }
    return q;
  }
}
