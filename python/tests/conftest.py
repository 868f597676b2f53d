"""Fixtures of the package's tests.

The tests that compare with the C++ side need a CMake build tree of the
repository in KEELMARK_BUILD_DIR (keelmark-replay, keelmark-simulate,
keelmark-config, the schemas' Python modules and python/keelmark_session_poses);
without it they are skipped. BROAD trials are read from KEELMARK_BROAD_DIR
or ../shared/datasets/broad beside the checkout when present.
"""
import json
import os
import subprocess

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BROAD = os.environ.get("KEELMARK_BROAD_DIR") or os.path.join(ROOT, "..", "shared", "datasets",
                                                               "broad")
TRIAL_07 = os.path.join(BROAD, "07_undisturbed_fast_rotation_B")


class Build:
    def __init__(self, path):
        self.path = path

    def tool(self, name):
        for sub in ("tools", "python"):
            candidate = os.path.join(self.path, sub, name)
            if os.path.isfile(candidate):
                return candidate
        pytest.fail("%s is not built in %s" % (name, self.path))

    def session_poses(self, log, *args):
        """The C++ session's output lines as an array of floats (N x 6)."""
        out = subprocess.run([self.tool("keelmark_session_poses"), log] + list(args),
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        rows = [[float(v) for v in line.split(",")] for line in out.splitlines()]
        return np.array(rows, dtype=np.float64).reshape(-1, 6)


@pytest.fixture(scope="session")
def build():
    path = os.environ.get("KEELMARK_BUILD_DIR")
    if not path:
        pytest.skip("KEELMARK_BUILD_DIR names no build tree of the C++ side")
    return Build(os.path.abspath(path))


def simulate(build, folder, script, seed=1, rate=100, field=(45.0, 1.0), extra=()):
    """A recording folder made by keelmark-simulate, with its meta.json."""
    os.makedirs(folder, exist_ok=True)
    subprocess.run([build.tool("keelmark-simulate"), "--script", script, "--seed", str(seed),
                    "--rate", str(rate), "--mag-rate", str(rate),
                    "--field-norm", repr(field[0]), "--inclination", repr(field[1]),
                    "--out", os.path.join(folder, "sensors.log"),
                    "--truth", os.path.join(folder, "truth.csv")] + list(extra),
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "meta.json"), "w") as fh:
        json.dump({"trial": os.path.basename(folder), "sampling_rate_hz": rate,
                   "mag_norm_mean_ut": field[0], "mag_inclination_rad_mean": field[1]}, fh)
    return folder


@pytest.fixture(scope="session")
def recordings(build, tmp_path_factory):
    """Short simulated recordings in one folder; the last one of
    uncalibrated sensors (their samples carry the platform's bias)."""
    top = tmp_path_factory.mktemp("recordings")
    simulate(build, str(top / "a_turns"), "still:3,rotate-z:4,figure-eight:8,still:2", seed=1)
    simulate(build, str(top / "b_tumble"), "still:2,tumble:6,mag-disturbance:4,still:2", seed=2,
             field=(48.0, 0.9))
    simulate(build, str(top / "c_uncalibrated"), "still:3,rotate-x:4,figure-eight:6,still:2",
             seed=4, extra=["--uncalibrated", "--mag-hard-iron", "8,-5,3"])
    return str(top)


@pytest.fixture(scope="session")
def recording(recordings):
    return os.path.join(recordings, "a_turns")


@pytest.fixture(scope="session")
def trial_07():
    if not os.path.isfile(os.path.join(TRIAL_07, "sensors.log")):
        pytest.skip("no BROAD trial 07 at %s" % TRIAL_07)
    return TRIAL_07
