"""keelmark.broad: reading recordings, and the figures of keelmark-replay."""
import os
import re
import subprocess

import numpy as np
import pytest

import keelmark.broad as broad
from keelmark import _keelmark

SUMMARY = re.compile(r"^RMSE \(deg\):\s+total (\S+)\s+heading (\S+)\s+inclination (\S+)", re.M)
POSES = re.compile(r"^poses:\s+(\d+)", re.M)
TRUTH_ROWS = re.compile(r"^truth rows:\s+(\d+) \(moving (\d+): matched (\d+), missing before the "
                        r"first pose (\d+), NaN (\d+)\)", re.M)


def replay_summary(build, folder, preset):
    out = subprocess.run([build.tool("keelmark-replay"), "--quiet", "--preset", preset,
                          "--log", os.path.join(folder, "sensors.log"),
                          "--meta-json", os.path.join(folder, "meta.json"),
                          "--truth", os.path.join(folder, "truth.csv")],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return out


def assert_replay_figures(build, folder, preset):
    out = replay_summary(build, folder, preset)
    score = broad.evaluate(folder, preset=preset)
    assert ["%.3f" % v for v in (score.total_deg, score.heading_deg, score.inclination_deg)] \
        == list(SUMMARY.search(out).groups())
    assert score.poses == int(POSES.search(out).group(1))
    assert [score.rows, score.moving_rows, score.matched_rows, score.missing_rows,
            score.nan_rows] == [int(v) for v in TRUTH_ROWS.search(out).groups()]
    return score


@pytest.mark.parametrize("preset", ["nine-axis", "default"])
def test_figures_equal_keelmark_replay(build, recordings, preset):
    for name in ("a_turns", "b_tumble", "c_uncalibrated"):
        score = assert_replay_figures(build, os.path.join(recordings, name), preset)
        assert score.matched_rows > 0


def test_figures_equal_keelmark_replay_on_broad(build, trial_07):
    assert_replay_figures(build, trial_07, "nine-axis")


def test_truth_with_missing_rows_and_scalar_last_order(build, recording, tmp_path):
    """NaN rows and rows before the first pose are counted as the tool does,
    and both quaternion orders read alike."""
    import shutil
    for f in ("sensors.log", "meta.json"):
        shutil.copy(os.path.join(recording, f), tmp_path / f)
    lines = open(os.path.join(recording, "truth.csv")).read().splitlines()
    rows = [line.split(",") for line in lines[1:]]
    for r in rows[:5]:  # before any pose, and moving
        r[5] = "1"
    for r in rows[400:420]:
        r[1:5] = ["nan"] * 4
    with open(tmp_path / "truth.csv", "w") as fh:
        fh.write("timestamp_ns,qx,qy,qz,qw,moving\n")
        fh.writelines(",".join([r[0], r[2], r[3], r[4], r[1], r[5]]) + "\n" for r in rows)
    score = assert_replay_figures(build, str(tmp_path), "nine-axis")
    assert score.missing_rows > 0 and score.nan_rows > 0
    wxyz = broad.read_truth(os.path.join(recording, "truth.csv"))
    xyzw = broad.read_truth(str(tmp_path / "truth.csv"))
    ok = xyzw.valid
    np.testing.assert_allclose(xyzw.quaternions_wxyz[ok], wxyz.quaternions_wxyz[ok], atol=1e-15)


BAD_TRUTH = [
    ("header", "t,qw,qx,qy,qz,moving\n", r"t.csv:1: expected the header"),
    ("empty", "", r"t.csv: empty file"),
    ("items", "timestamp_ns,qw,qx,qy,qz,moving\n1,1,0,0,0\n", r"t.csv:2: expected 6 .* found 5"),
    ("time", "timestamp_ns,qw,qx,qy,qz,moving\nx,1,0,0,0,1\n", r"t.csv:2: timestamp_ns is not"),
    ("moving", "timestamp_ns,qw,qx,qy,qz,moving\n1,1,0,0,0,2\n", r"t.csv:2: moving is neither"),
    ("number", "timestamp_ns,qw,qx,qy,qz,moving\n1,1,zero,0,0,1\n", r"t.csv:2: qx is neither"),
    ("infinite", "timestamp_ns,qw,qx,qy,qz,moving\n1,inf,0,0,0,1\n", r"t.csv:2: qw is neither"),
    ("norm", "timestamp_ns,qw,qx,qy,qz,moving\n1,0,0,0,0,1\n", r"t.csv:2: quaternion has zero"),
    ("backwards", "timestamp_ns,qw,qx,qy,qz,moving\n5,1,0,0,0,1\n4,1,0,0,0,1\n",
     r"t.csv:3: timestamp_ns goes backwards"),
]


@pytest.mark.parametrize("text,message", [c[1:] for c in BAD_TRUTH], ids=[c[0] for c in BAD_TRUTH])
def test_bad_truth_raises(tmp_path, text, message):
    (tmp_path / "t.csv").write_text(text)
    with pytest.raises(ValueError, match=message):
        broad.read_truth(str(tmp_path / "t.csv"))


def test_sensor_log_reading(tmp_path):
    gyro = "1000,s,4,Gyroscope,1000,0.5,-0.25,1e-3,0,0,0,3,\n"
    light = "1000,s,5,Light,1000,1,2,3,0,0,0,3,\n"
    log = tmp_path / "s.log"
    log.write_text(light + "\n" + gyro + "1001,s,4,Gyro")  # a cut-off last line
    s = _keelmark.read_sensor_log(str(log))
    assert list(s["sensors"]) == [2] and list(s["timestamps_ns"]) == [1000]
    np.testing.assert_array_equal(s["values"], np.float32([[0.5, -0.25, 1e-3]]))
    assert s["unsupported_lines"] == 1 and s["truncated_final_line"] == 4
    log.write_text(gyro + "1001,s,4,Gyroscope,x,1,2,3,0,0,0,3,\n" + gyro)
    with pytest.raises(ValueError, match=r"s.log:2: "):
        _keelmark.read_sensor_log(str(log))
    with pytest.raises(ValueError, match="cannot open"):
        _keelmark.read_sensor_log(str(tmp_path / "missing.log"))
