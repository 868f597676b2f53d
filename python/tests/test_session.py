"""The streaming Session, the version and the package as installed."""
import importlib.metadata
import os
import re

import numpy as np
import pytest

import keelmark
import keelmark.broad
from keelmark import Sensor
from conftest import ROOT


def pushed_poses(recording, preset="nine-axis"):
    """Every pose of a Session fed the recording sample by sample."""
    r = keelmark.broad.read_recording(recording, truth=False)
    session = keelmark.Session(preset, field=(r.field_norm_ut, r.inclination_rad, 0.0))
    poses, reinits = [], []
    session.on_pose(poses.append)
    session.on_reinitialization(reinits.append)
    s = r.samples
    for k in range(len(s["sensors"])):
        taken = session.push(Sensor(int(s["sensors"][k])), int(s["timestamps_ns"][k]),
                             s["values"][k], calibrated=bool(s["calibrated"][k]),
                             bias=s["bias"][k], accuracy=int(s["accuracy"][k]))
        assert taken
    return r, session, poses, reinits


def test_streaming_session_equals_batch_run(recording):
    r, session, poses, reinits = pushed_poses(recording)
    batch = keelmark.broad.replay(r)
    assert session.pose_count == len(poses) == len(batch.timestamps_ns) > 0
    np.testing.assert_array_equal([p.timestamp_ns for p in poses], batch.timestamps_ns)
    np.testing.assert_array_equal([p.attitude for p in poses], batch.quaternions)
    np.testing.assert_array_equal([p.heading_error_rad for p in poses], batch.heading_error_rad)
    latest = session.latest_pose()
    assert latest.timestamp_ns == poses[-1].timestamp_ns and latest.attitude == poses[-1].attitude
    # The first call is the initialisation, before the first pose.
    assert reinits and reinits[0] <= poses[0].timestamp_ns


def test_batch_run_equals_cpp_session(build, recording):
    r = keelmark.broad.read_recording(recording, truth=False)
    poses = keelmark.broad.replay(r)
    cpp = build.session_poses(os.path.join(recording, "sensors.log"), "--field",
                              "%r,%r,%r" % (r.field_norm_ut, r.inclination_rad, 0.0))
    np.testing.assert_array_equal(poses.timestamps_ns, cpp[:, 0].astype(np.int64))
    np.testing.assert_array_equal(poses.quaternions, cpp[:, 1:5])
    np.testing.assert_array_equal(poses.heading_error_rad, cpp[:, 5])


def test_setup_only_before_the_first_sample():
    session = keelmark.Session()
    assert session.latest_pose() is None and session.pose_count == 0
    session.push(Sensor.GYROSCOPE, 1000, (0.0, 0.0, 0.0))
    for late in (lambda: session.on_pose(print), lambda: session.on_calibration(None),
                 lambda: session.on_reinitialization(print),
                 lambda: session.set_magnetic_field(45.0, 1.0, 0.0),
                 lambda: session.configure_metadata(b"")):
        with pytest.raises(RuntimeError, match="only before the first sample"):
            late()


@pytest.mark.parametrize("make,error,message", [
    (lambda: keelmark.Session("nine-axes"), ValueError, "unknown preset 'nine-axes'"),
    (lambda: keelmark.Session(config=b"\xff\xff"), ValueError, "not a valid"),
    (lambda: keelmark.Session(config=3), TypeError, "config: expected message bytes"),
    (lambda: keelmark.Session(field=(5.0, 1.0, 0.0)), ValueError, "field: out of range"),
    (lambda: keelmark.Session().set_magnetic_field(45.0, 2.0, 0.0), ValueError, "out of range"),
    (lambda: keelmark.Session().configure_metadata(b"\xff\xff"), ValueError, "not a valid"),
    (lambda: keelmark.Session().on_pose(3), TypeError, "expected a callable or None"),
    (lambda: keelmark.Session().push(Sensor.GYROSCOPE, 0, (1.0, 2.0)), ValueError,
     "values: expected three numbers"),
    (lambda: keelmark.Session().push(Sensor.GYROSCOPE, 0, "abc"), ValueError,
     "values: expected three numbers"),
    (lambda: keelmark.Session().push(Sensor.GYROSCOPE, 0, (1, 2, 3), bias=(1,)), ValueError,
     "bias: expected three numbers"),
    (lambda: keelmark.Session().push(Sensor.GYROSCOPE, 0, (1, 2, 3), accuracy=7), ValueError,
     "accuracy: expected 0 to 3"),
])
def test_misuse_raises(make, error, message):
    with pytest.raises(error, match=message):
        make()


def still_samples(n):
    for i in range(n):
        t = 1_000_000_000 + i * 10_000_000
        yield Sensor.GYROSCOPE, t, (0.0, 0.0, 0.0)
        yield Sensor.ACCELEROMETER, t, (0.0, 0.0, 9.81)
        yield Sensor.MAGNETOMETER, t, (0.0, 20.0, -40.0)


def test_callback_error_comes_out_of_push_and_the_session_goes_on():
    session = keelmark.Session()
    seen = []

    def on_pose(pose):
        seen.append(pose.timestamp_ns)
        if len(seen) == 3:
            raise KeyError("from the callback")
    session.on_pose(on_pose)
    raised = 0
    for sample in still_samples(200):
        try:
            session.push(*sample)
        except KeyError as e:
            assert "from the callback" in str(e)
            raised += 1
    assert raised == 1
    assert len(seen) == session.pose_count > 3


def test_push_from_a_callback_is_refused():
    session = keelmark.Session()
    errors = []

    def on_pose(pose):
        try:
            session.push(Sensor.GYROSCOPE, pose.timestamp_ns + 1, (0.0, 0.0, 0.0))
        except RuntimeError as e:
            errors.append(str(e))
    session.on_pose(on_pose)
    for sample in still_samples(100):
        session.push(*sample)
    assert errors and "called from one of its own callbacks" in errors[0]


def test_version_is_the_project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as fh:
        version = re.search(r"project\(keelmark VERSION ([0-9.]+)", fh.read()).group(1)
    assert keelmark.__version__ == version == importlib.metadata.version("keelmark")


def test_installed_outside_the_checkout():
    """The package imported is the installed one, with its stubs."""
    folder = os.path.dirname(keelmark.__file__)
    if os.environ.get("KEELMARK_EXPECT_INSTALLED"):
        assert not folder.startswith(ROOT + os.sep)
    for name in ("py.typed", "_keelmark.pyi"):
        assert os.path.isfile(os.path.join(folder, name))
