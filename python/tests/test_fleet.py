"""Fleet evaluation on Dask equals the serial path."""
import json
import os
import subprocess
import sys

import pytest

import keelmark
import keelmark.fleet as fleet
from conftest import ROOT

pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    with fleet.connect(workers=2) as c:
        yield c


def test_folder_on_a_local_cluster_equals_serial(recordings, client):
    serial = fleet.evaluate_folder(recordings)
    assert sorted(serial) == ["a_turns", "b_tumble", "c_uncalibrated"]
    assert fleet.evaluate_folder(recordings, client=client) == serial
    # A configuration search: every configuration on every recording.
    configs = [keelmark.preset_configuration(p) for p in ("default", "nine-axis")]
    tasks = [(os.path.join(recordings, name), c, "nine-axis") for c in configs for name in serial]
    on_cluster = fleet.evaluate_summaries(tasks, client)
    assert on_cluster == fleet.evaluate_summaries(tasks)
    n = len(serial)
    assert on_cluster[:n] != on_cluster[n:]  # the configurations differ
    assert on_cluster[n:] == [serial[name].summary() for name in sorted(serial)]


def test_unreadable_recording_is_a_figure_error(tmp_path, client):
    (tmp_path / "meta.json").write_text("{}")
    [result] = fleet.evaluate_summaries([(str(tmp_path), None, "nine-axis")], client)
    assert "mag_norm_mean_ut" in result["error"]


def test_tune_broad_on_dask_equals_serial(build, recordings, tmp_path):
    def tune(*extra):
        out = tmp_path / ("report%d.json" % len(extra))
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "tune-broad"),
                        "--no-build", "--build", build.path, "--data", recordings, "--quiet",
                        "--no-cache", "--select", "2", "--seed", "3", "--jobs", "2",
                        "--param", "measurement_noise_parameters.accel_stddev=0.05:2:log",
                        "--json", str(out)] + list(extra),
                       check=True, stdout=subprocess.DEVNULL)
        with open(out) as fh:
            return json.load(fh)
    serial = tune()
    assert len(serial["evaluated"]) == 3 and serial["replays"] == 9
    assert tune("--dask") == serial
