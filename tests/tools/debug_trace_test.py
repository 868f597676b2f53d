"""Runs keelmark-replay --debug-csv on a simulated recording and
scripts/plot-debug on what it writes.

Binaries and folders come from the environment: KEELMARK_REPLAY,
KEELMARK_SIMULATE, KEELMARK_SOURCE_DIR.
"""
import collections
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["KEELMARK_SOURCE_DIR"]
REPLAY = os.environ["KEELMARK_REPLAY"]
SIMULATE = os.environ["KEELMARK_SIMULATE"]
PLOT = os.path.join(SOURCE, "scripts", "plot-debug")


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def read_entries(path):
    with open(path) as fh:
        lines = fh.read().splitlines()
    entries = []
    for line in lines[1:]:
        cells = line.split(",")
        entries.append((int(cells[0]), cells[1], [float(c) for c in cells[2:]]))
    return lines[0], entries


class DebugTraceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="debug_trace_test.")
        cls.log = os.path.join(cls.tmp, "sim.log")
        cls.truth = os.path.join(cls.tmp, "truth.csv")
        r = run([SIMULATE, "--out", cls.log, "--truth", cls.truth, "--seed", "5",
                 "--script", "still:2,rotate-z:3,mag-disturbance:4,still:2"])
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def replay(self, *args):
        return run([REPLAY, "--log", self.log, "--truth", self.truth, "--preset", "nine-axis",
                    "--field-norm", "45", "--inclination", "1.0"] + list(args))

    def test_trace_holds_updates_state_and_covariance_and_changes_no_result(self):
        csv = os.path.join(self.tmp, "debug.csv")
        r = self.replay("--debug-csv", csv)
        self.assertEqual(r.returncode, 0, r.stderr)
        header, entries = read_entries(csv)
        self.assertEqual(header, "timestamp_ns,name,values")
        m = re.search(r"debug CSV:\s+%s \((\d+) entries\)" % re.escape(csv), r.stdout)
        self.assertIsNotNone(m, r.stdout)
        self.assertEqual(int(m.group(1)), len(entries))

        counts = collections.defaultdict(lambda: [0, 0])
        for _, name, values in entries:
            if name.endswith("_valid"):
                counts[name[:-6]][0 if values[0] else 1] += 1
        self.assertIn("accel_model", counts)
        self.assertIn("mag_model", counts)
        for model, (accepted, refused) in counts.items():
            self.assertIn("updates:            %s accepted %d refused %d"
                          % (model, accepted, refused), r.stdout)
        names = collections.Counter(name for _, name, _ in entries)
        # The disturbance episode makes the magnetometer tests refuse some
        # samples: the outlier test of the update, or the disturbance test
        # before any update.
        self.assertGreater(counts["mag_model"][1] + counts["mag_disturbance"][1], 0)
        # Every update has an innovation, and the ones judged by an outlier
        # test a NIS (the disturbance test is no update; the bias
        # measurements at rest have no outlier test).
        for model in counts:
            if model != "mag_disturbance":
                self.assertEqual(names[model + "_innov"], sum(counts[model]))
        for model in ("accel_model", "mag_model"):
            self.assertEqual(names[model + "_nis"], sum(counts[model]))
        states = {t: v for t, name, v in entries if name == "state"}
        biases = [(t, v) for t, name, v in entries if name == "gyro_bias"]
        self.assertEqual(len(biases), len(states))
        for t, v in biases:
            self.assertEqual(v, states[t][10:13])
        diagonals = [v for _, name, v in entries if name == "covariance_diag"]
        self.assertEqual(len(diagonals), len(states))
        self.assertTrue(all(len(v) == 16 and min(v) >= 0 for v in diagonals))
        self.assertTrue(all(len(v) == 3 for _, name, v in entries if name.endswith("_innov")))

        plain = self.replay()
        self.assertEqual(plain.returncode, 0, plain.stderr)
        strip = lambda text: [l for l in text.splitlines()  # noqa: E731
                              if not l.startswith(("debug CSV:", "updates:", "run time:"))]
        self.assertEqual(strip(plain.stdout), strip(r.stdout))

        r = self.replay("--debug-csv", os.path.join(self.tmp, "no-dir", "debug.csv"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("no-dir/debug.csv: no folder", r.stderr)
        self.assertNotIn("poses:", r.stdout)

    def test_plot_debug(self):
        csv = os.path.join(self.tmp, "plot.csv")
        self.assertEqual(self.replay("--debug-csv", csv).returncode, 0)
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        for args in ([], ["--from", "2", "--to", "6.5"]):
            png = os.path.join(self.tmp, "plot.png")
            if os.path.exists(png):
                os.remove(png)
            r = run([PLOT, csv, png] + args)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(png, "rb") as fh:
                self.assertEqual(fh.read(8), b"\x89PNG\r\n\x1a\n")

        bad = os.path.join(self.tmp, "bad.csv")
        with open(bad, "w") as fh:
            fh.write("timestamp_ns,qx,qy\n1,2,3\n")
        png = os.path.join(self.tmp, "x.png")
        cases = [
            ([csv, png, "--from", "soon"], 2, "--from needs a number"),
            ([csv], 2, "usage: plot-debug"),
            ([bad, png], 2, "not a debug CSV"),
            ([os.path.join(self.tmp, "none.csv"), png], 2, "cannot read"),
            ([csv, png, "--from", "1000"], 1, "no updates or state in the chosen time range"),
        ]
        for args, code, message in cases:
            r = run([PLOT] + args)
            self.assertEqual(r.returncode, code, (args, r.stderr))
            self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
