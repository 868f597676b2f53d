#!/usr/bin/env python3
"""Evaluates every recording under DIR (folders with sensors.log,
truth.csv and meta.json) on a Dask cluster and prints one line per
recording with its RMSE figures, then their mean.

    python3 fleet_evaluate.py --workers 4 DIR          # a LocalCluster
    python3 fleet_evaluate.py --scheduler tcp://host:8786 DIR
"""
import argparse
import math
import sys

import keelmark.fleet as fleet


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("folder", metavar="DIR")
    p.add_argument("--workers", type=int, default=2,
                   help="worker processes of the local cluster (default 2)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="a running cluster's scheduler instead of a local cluster")
    p.add_argument("--preset", default="nine-axis")
    args = p.parse_args()
    if args.workers < 1:
        p.error("--workers must be at least 1")
    if not fleet.find_recordings(args.folder):
        print("fleet_evaluate: no recordings under %s" % args.folder, file=sys.stderr)
        return 2
    with fleet.connect(args.scheduler, args.workers) as client:
        scores = fleet.evaluate_folder(args.folder, preset=args.preset, client=client)
    width = max(len(name) for name in scores)
    print("%-*s %8s %8s %8s %8s" % (width, "recording", "total", "heading", "incl.", "poses"))
    for name, s in scores.items():
        print("%-*s %8.3f %8.3f %8.3f %8d" % (width, name, s.total_deg, s.heading_deg,
                                              s.inclination_deg, s.poses))

    def mean(values):
        values = [v for v in values if math.isfinite(v)]
        return sum(values) / len(values) if values else math.nan
    print("%-*s %8.3f %8.3f %8.3f" % (width, "mean", mean(s.total_deg for s in scores.values()),
                                      mean(s.heading_deg for s in scores.values()),
                                      mean(s.inclination_deg for s in scores.values())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
