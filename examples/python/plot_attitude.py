#!/usr/bin/env python3
"""Runs keelmark.estimate over a recording's synchronous samples and plots
the heading and inclination errors against the truth, with the estimator's
one-sigma heading uncertainty, into a PNG.

    python3 plot_attitude.py TRIAL_DIR errors.png [--preset NAME]

The recording's lines must come as gyroscope, accelerometer, magnetometer
per sample time (as in the BROAD trials).
"""
import argparse
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import keelmark  # noqa: E402
import keelmark.broad  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("trial", metavar="TRIAL_DIR")
    p.add_argument("out", metavar="OUT.png")
    p.add_argument("--preset", default="nine-axis")
    args = p.parse_args()
    r = keelmark.broad.read_recording(args.trial)
    s = r.samples
    if len(s["sensors"]) % 3 or not (s["sensors"].reshape(-1, 3) == [2, 1, 3]).all():
        print("plot_attitude: %s is not in rows of gyroscope, accelerometer, magnetometer"
              % args.trial, file=sys.stderr)
        return 2
    values = s["values"].reshape(-1, 3, 3)
    t = s["timestamps_ns"][::3]
    result = keelmark.estimate(values[:, 0], values[:, 1], values[:, 2], timestamps_ns=t,
                               preset=args.preset,
                               field=(r.field_norm_ut, r.inclination_rad, 0.0))
    truth = r.truth
    if len(truth.timestamps_ns) != len(t) or (truth.timestamps_ns != t).any():
        print("plot_attitude: the truth rows are not at the sample times", file=sys.stderr)
        return 2
    rows = truth.valid & (result.pose_timestamps_ns >= 0)
    errors = keelmark.broad.attitude_errors(result.quaternions[rows], truth.quaternions_wxyz[rows])
    heading, inclination = np.degrees(errors["heading"]), np.degrees(errors["inclination"])
    seconds = (t[rows] - t[0]) * 1e-9
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(10, 6))
    top.plot(seconds, heading, lw=0.7, label="heading error")
    # pi stands for "heading not known"; such rows are left out.
    sigma = result.heading_error_rad[rows]
    known = sigma < np.float32(np.pi)
    top.plot(seconds[known], np.degrees(sigma[known]), lw=0.7,
             label="heading uncertainty (1 sigma; %d of %d rows known)"
             % (known.sum(), len(sigma)))
    top.set_ylabel("degrees")
    top.set_ylim(0, max(5.0, float(np.percentile(heading, 99.5)) * 1.2))
    top.legend(loc="upper right")
    bottom.plot(seconds, inclination, lw=0.7, color="tab:green", label="inclination error")
    bottom.set_ylabel("degrees")
    bottom.set_xlabel("seconds")
    bottom.legend(loc="upper right")
    fig.suptitle("%s, %s" % (r.name, args.preset))
    fig.tight_layout()
    fig.savefig(args.out, dpi=110)
    print("plot: %s" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
