#!/usr/bin/env python3
"""Replays one recording (sensors.log, truth.csv, meta.json) through the
estimator and prints the total, heading and inclination RMSE in degrees,
the figures of

    keelmark-replay --preset nine-axis --log TRIAL_DIR/sensors.log \\
        --meta-json TRIAL_DIR/meta.json --truth TRIAL_DIR/truth.csv

    python3 replay_broad.py TRIAL_DIR [--preset NAME | --config FILE]
"""
import argparse
import sys

import keelmark.broad


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("trial", metavar="TRIAL_DIR")
    p.add_argument("--preset", default="nine-axis", help="a preset name (default nine-axis)")
    p.add_argument("--config", metavar="FILE",
                   help="InertialEstimatorConfiguration bytes, or text format (.txtpb)")
    args = p.parse_args()
    config = None
    if args.config:
        mode = "r" if args.config.endswith(".txtpb") else "rb"
        with open(args.config, mode) as fh:
            config = fh.read()
    try:
        recording = keelmark.broad.read_recording(args.trial)
        poses = keelmark.broad.replay(recording, preset=args.preset, config=config)
    except (OSError, ValueError) as e:
        print("replay_broad: %s" % e, file=sys.stderr)
        return 2
    score = keelmark.broad.score(poses, recording.truth)
    print("recording:   %s (%d samples, %d poses)" % (recording.name,
                                                     len(recording.samples["sensors"]),
                                                     score.poses))
    print("truth rows:  %d (moving %d: matched %d)" % (score.rows, score.moving_rows,
                                                      score.matched_rows))
    print("RMSE (deg):  total %.3f  heading %.3f  inclination %.3f"
          % (score.total_deg, score.heading_deg, score.inclination_deg))
    return 0 if score.poses > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
