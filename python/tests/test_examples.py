"""The Python examples run as documented and print the replay figures."""
import os
import re
import subprocess
import sys

import pytest

import keelmark.broad as broad
from conftest import ROOT
from test_broad import SUMMARY, replay_summary

EXAMPLES = os.path.join(ROOT, "examples", "python")


def run_example(name, *args):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name)] + list(args),
                          check=True, stdout=subprocess.PIPE, text=True).stdout


def test_replay_broad_prints_the_replay_figures(build, recording):
    out = run_example("replay_broad.py", recording)
    figures = re.search(r"^RMSE \(deg\):\s+total (\S+)\s+heading (\S+)\s+inclination (\S+)",
                        out, re.M).groups()
    assert figures == SUMMARY.search(replay_summary(build, recording, "nine-axis")).groups()


def test_fleet_evaluate_prints_a_line_per_recording(recordings):
    out = run_example("fleet_evaluate.py", "--workers", "2", recordings)
    lines = {line.split()[0]: line.split()[1:] for line in out.splitlines()[1:]}
    for name in ("a_turns", "b_tumble", "c_uncalibrated"):
        s = broad.evaluate(os.path.join(recordings, name))
        assert lines[name] == ["%.3f" % s.total_deg, "%.3f" % s.heading_deg,
                               "%.3f" % s.inclination_deg, str(s.poses)]
    assert "mean" in lines


def test_plot_example_writes_a_png(recording, tmp_path):
    pytest.importorskip("matplotlib")
    out = tmp_path / "errors.png"
    run_example("plot_attitude.py", recording, str(out))
    with open(out, "rb") as fh:
        assert fh.read(8) == b"\x89PNG\r\n\x1a\n"
