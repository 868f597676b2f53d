"""keelmark.estimate against the C++ session on the same samples, and its
checks of bad arrays."""
import os
import sys
import threading

import numpy as np
import pytest

import keelmark
from keelmark import _keelmark
from conftest import ROOT


def aligned(folder):
    """(gyr, acc, mag, timestamps) of a recording whose lines come as
    gyroscope, accelerometer, magnetometer per sample time."""
    s = _keelmark.read_sensor_log(os.path.join(folder, "sensors.log"))
    sensors = s["sensors"].reshape(-1, 3)
    assert (sensors == [2, 1, 3]).all(), "the recording is not in rows of gyr, acc, mag"
    values = s["values"].reshape(-1, 3, 3)
    t = s["timestamps_ns"].reshape(-1, 3)
    assert (t == t[:, :1]).all()
    return values[:, 0], values[:, 1], values[:, 2], t[:, 0].copy()


def field_of(folder):
    r = keelmark.broad.read_recording(folder, truth=False)
    return (r.field_norm_ut, r.inclination_rad, 0.0)


def assert_same(result, cpp):
    """`result` (keelmark.Estimate) holds exactly the C++ lines `cpp`
    (timestamp_ns, qx, qy, qz, qw, heading per row)."""
    assert result.quaternions.shape == (len(cpp), 4)
    np.testing.assert_array_equal(result.pose_timestamps_ns, cpp[:, 0].astype(np.int64))
    np.testing.assert_array_equal(result.quaternions, cpp[:, 1:5])
    np.testing.assert_array_equal(np.signbit(result.quaternions), np.signbit(cpp[:, 1:5]))
    np.testing.assert_array_equal(result.heading_error_rad, cpp[:, 5])
    assert np.isfinite(result.quaternions[-1]).all()


import keelmark.broad  # noqa: E402  (after the helpers that use it by name)


@pytest.mark.parametrize("preset", ["nine-axis", "default", "nine-axis-insitu"])
def test_estimate_equals_cpp_session(build, recording, preset):
    gyr, acc, mag, t = aligned(recording)
    field = field_of(recording)
    cpp = build.session_poses(os.path.join(recording, "sensors.log"), "--preset", preset,
                              "--field", "%r,%r,%r" % field, "--every", "3")
    assert_same(keelmark.estimate(gyr, acc, mag, timestamps_ns=t, preset=preset, field=field), cpp)


def test_estimate_without_magnetometer_equals_cpp_session(build, recording, tmp_path):
    gyr, acc, _, t = aligned(recording)
    log = tmp_path / "six-axis.log"
    with open(os.path.join(recording, "sensors.log")) as src, open(log, "w") as dst:
        dst.writelines(line for line in src if ",2,Magnetometer," not in line)
    # The nine-axis presets wait for the magnetometer; the built-in
    # configuration starts from the accelerometer.
    cpp = build.session_poses(str(log), "--preset", "default", "--every", "2")
    assert_same(keelmark.estimate(gyr, acc, timestamps_ns=t, preset="default"), cpp)


def test_estimate_on_broad_trial_equals_cpp_session(build, trial_07):
    gyr, acc, mag, t = aligned(trial_07)
    field = field_of(trial_07)
    cpp = build.session_poses(os.path.join(trial_07, "sensors.log"), "--field",
                              "%r,%r,%r" % field, "--every", "3")
    rate = keelmark.broad.read_recording(trial_07, truth=False).meta["sampling_rate_hz"]
    # The trial's times are 1 s + round(i * 1e9 / rate).
    # The rows' times, and so the poses', are those of the log only if the
    # rate gives them exactly.
    result = keelmark.estimate(gyr, acc, mag, rate=rate, start_ns=1_000_000_000, field=field)
    assert_same(result, cpp)


def test_configuration_forms_give_the_same_poses(recording):
    gyr, acc, mag, t = aligned(recording)
    field = field_of(recording)
    by_name = keelmark.estimate(gyr, acc, mag, timestamps_ns=t, field=field)
    with open(os.path.join(ROOT, "presets", "nine-axis.txtpb")) as fh:
        text = fh.read()
    forms = [keelmark.preset_configuration("nine-axis"), text]
    pytest.importorskip("google.protobuf")
    from keelmark.proto import estimator_configuration_pb2 as pb
    message = pb.InertialEstimatorConfiguration()
    message.ParseFromString(keelmark.preset_configuration("nine-axis"))
    forms.append(message)
    for config in forms:
        other = keelmark.estimate(gyr, acc, mag, timestamps_ns=t, config=config, field=field)
        np.testing.assert_array_equal(other.quaternions, by_name.quaternions)
    # A different configuration is not silently ignored.
    default = keelmark.estimate(gyr, acc, mag, timestamps_ns=t, preset="default", field=field)
    assert not np.array_equal(default.quaternions, by_name.quaternions)


def test_rows_before_the_first_pose_and_quaternion_orders():
    n = 50
    gyr = np.zeros((n, 3))
    acc = np.tile([0.0, 0.0, 9.81], (n, 1))
    mag = np.tile([0.0, 20.0, -40.0], (n, 1))
    r = keelmark.estimate(gyr, acc, mag, rate=100.0)
    waiting = r.pose_timestamps_ns < 0
    # The filter starts after a few rows; from then on each row has a pose
    # of its own time or earlier.
    assert waiting[0] and not waiting[-1]
    assert (r.pose_timestamps_ns[~waiting] <= np.arange(n)[~waiting] * 10_000_000).all()
    assert np.isnan(r.quaternions[waiting]).all() and np.isnan(r.heading_error_rad[waiting]).all()
    q = r.quaternions[~waiting]
    assert len(q) > 0
    np.testing.assert_allclose(np.linalg.norm(q, axis=1), 1.0, atol=1e-9)
    wxyz = keelmark.xyzw_to_wxyz(q)
    np.testing.assert_array_equal(wxyz[:, 0], q[:, 3])
    np.testing.assert_array_equal(keelmark.wxyz_to_xyzw(wxyz), q)
    with pytest.raises(ValueError, match=r"shape \(\.\.\., 4\)"):
        keelmark.xyzw_to_wxyz(np.zeros((2, 3)))


@pytest.mark.parametrize("rate", [2000 / 7, 1e9 / 4_999_999.25], ids=["BROAD", "half ns"])
def test_rate_gives_the_times_rounded_half_to_even(rate):
    """The rows' times from a rate are start_ns + np.round(i * 1e9 / rate).
    At 1e9 / 4999999.25 Hz (about 200) rows 2, 6, 10, ... fall on a half
    nanosecond, which rounds to even (and half of them would round up
    otherwise)."""
    n = 200
    rng = np.random.default_rng(3)
    gyr = rng.normal(0.0, 0.05, (n, 3))
    acc = np.tile([0.0, 0.0, 9.81], (n, 1)) + rng.normal(0.0, 0.05, (n, 3))
    times = np.round(np.arange(n) * 1e9 / rate).astype(np.int64) + 7
    by_rate = keelmark.estimate(gyr, acc, rate=rate, start_ns=7, preset="default")
    by_times = keelmark.estimate(gyr, acc, timestamps_ns=times, preset="default")
    assert (by_times.pose_timestamps_ns >= 0).any()
    np.testing.assert_array_equal(by_rate.pose_timestamps_ns, by_times.pose_timestamps_ns)
    np.testing.assert_array_equal(by_rate.quaternions, by_times.quaternions)


N = 150  # more rows than the native loop checks and pushes at a time
GOOD = dict(gyr=np.zeros((N, 3)), acc=np.tile([0.0, 0.0, 9.81], (N, 1)),
            mag=np.tile([0.0, 20.0, -40.0], (N, 1)))


def with_row(name, row, value):
    a = GOOD[name].copy()
    a[row] = value
    return a


BAD_ARRAYS = [
    # (what changes, keyword arguments over GOOD with rate=100, message)
    ("gyr 1-D", dict(gyr=np.zeros(N)), r"gyr: expected an array of shape \(N, 3\), got shape \(150,\)"),
    ("acc 4 columns", dict(acc=np.zeros((N, 4))), r"acc: expected an array of shape \(N, 3\)"),
    ("mag rows", dict(mag=np.zeros((N - 1, 3))), r"mag: 149 rows, but gyr has 150"),
    ("acc rows", dict(acc=np.zeros((N + 1, 3))), r"acc: 151 rows, but gyr has 150"),
    ("ragged list", dict(gyr=[[0, 0, 0], [0, 0]]), r"gyr: "),
    ("strings", dict(gyr=np.full((N, 3), "x")), r"gyr: expected real numbers"),
    ("complex", dict(gyr=np.zeros((N, 3), complex)), r"gyr: expected real numbers"),
    ("NaN acc", dict(acc=with_row("acc", 7, [0.0, np.nan, 9.81])), r"acc: row 7 is not finite"),
    ("inf mag", dict(mag=with_row("mag", 0, np.inf)), r"mag: row 0 is not finite"),
    ("beyond float32", dict(gyr=with_row("gyr", 3, 1e39)), r"gyr: row 3 is not finite"),
    ("NaN gyr in a later block", dict(gyr=with_row("gyr", 140, np.nan)), r"gyr: row 140 is not finite"),
    ("rate zero", dict(rate=0.0), r"rate: expected a positive number"),
    ("rate NaN", dict(rate=float("nan")), r"rate: expected a positive number"),
    ("rate above 1 GHz", dict(rate=3e9), r"rate: rows 0 and 1 fall on the same nanosecond"),
    ("rate beyond int64 times", dict(rate=1e-9), r"rate: the rows' times do not fit in int64"),
    ("rate and times", dict(timestamps_ns=np.arange(N)), r"either rate \(Hz\) or timestamps_ns"),
    ("neither", dict(rate=None), r"either rate \(Hz\) or timestamps_ns"),
    ("unsorted times", dict(rate=None, timestamps_ns=np.array([0, 2, 1] + list(range(3, N)))),
     r"timestamps_ns: not increasing at row 2 \(1 after 2\)"),
    ("times back in a later block", dict(rate=None, timestamps_ns=np.r_[0:130, 100:100 + N - 130]),
     r"timestamps_ns: not increasing at row 130 \(100 after 129\)"),
    ("equal times", dict(rate=None, timestamps_ns=np.array([5] * N)),
     r"timestamps_ns: not increasing at row 1"),
    ("float times", dict(rate=None, timestamps_ns=np.arange(N) * 1e7),
     r"timestamps_ns: expected integer nanoseconds"),
    ("short times", dict(rate=None, timestamps_ns=np.arange(N - 1)),
     r"timestamps_ns: expected 150 values"),
    ("field arity", dict(field=(45.0, 1.0)), r"field: expected \(strength uT, dip rad"),
    ("field range", dict(field=(500.0, 1.0, 0.0)), r"field: out of range"),
    ("unknown preset", dict(preset="nine-axes"), r"unknown preset 'nine-axes'"),
    ("bad config", dict(config=b"\xff\xff\xff"), r"not a valid InertialEstimatorConfiguration"),
    ("bad text", dict(config="no_such_field: 1"), r"config: not a text InertialEstimatorConfiguration"),
]


@pytest.mark.parametrize("changes,message", [c[1:] for c in BAD_ARRAYS],
                         ids=[c[0] for c in BAD_ARRAYS])
def test_bad_input_raises_value_error(changes, message):
    kwargs = dict(GOOD, rate=100.0)
    kwargs.update(changes)
    gyr, acc, mag = kwargs.pop("gyr"), kwargs.pop("acc"), kwargs.pop("mag")
    with pytest.raises(ValueError, match=message):
        keelmark.estimate(gyr, acc, mag, **kwargs)


def test_estimate_releases_the_gil(monkeypatch):
    """Another Python thread runs while the native loop does. With a switch
    interval longer than the call, a thread that keeps the GIL lets this
    one run only after it has finished (0 spins then)."""
    n = 100_000
    rng = np.random.default_rng(1)
    gyr = rng.normal(0.0, 0.01, (n, 3))
    acc = np.tile([0.0, 0.0, 9.81], (n, 1)) + rng.normal(0.0, 0.02, (n, 3))
    mag = np.tile([0.0, 20.0, -40.0], (n, 1)) + rng.normal(0.0, 0.3, (n, 3))
    entered = threading.Event()
    native = _keelmark.estimate_aligned

    def traced(*args):
        entered.set()
        return native(*args)
    monkeypatch.setattr(_keelmark, "estimate_aligned", traced)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.5)
    try:
        worker = threading.Thread(target=keelmark.estimate, args=(gyr, acc, mag),
                                  kwargs=dict(rate=200.0))
        worker.start()
        entered.wait()
        spins = 0
        while worker.is_alive():
            spins += 1
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert spins > 1000
