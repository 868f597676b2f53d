"""Runs scripts/evaluate-broad and scripts/tune-broad on a small folder of
simulated trials laid out like the BROAD recordings, and checks their exit
status and outputs against keelmark-replay run directly.

Usage: broad_scripts_test.py  (binaries and folders come from the
environment: KEELMARK_REPLAY, KEELMARK_SIMULATE, KEELMARK_SOURCE_DIR and
KEELMARK_BUILD_DIR, which holds keelmark-config and the Python modules of
the schemas).
"""
import csv
import io
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["KEELMARK_SOURCE_DIR"]
REPLAY = os.environ["KEELMARK_REPLAY"]
SIMULATE = os.environ["KEELMARK_SIMULATE"]
BUILD = os.environ["KEELMARK_BUILD_DIR"]
EVALUATE = os.path.join(SOURCE, "scripts", "evaluate-broad")
TUNE = os.path.join(SOURCE, "scripts", "tune-broad")
SYMPTOMS = os.path.join(SOURCE, "scripts", "simulate-symptoms")
MAKE_RAW = os.path.join(SOURCE, "scripts", "make-raw")

# name, motion script, seed, field strength, dip
TRIALS = [
    ("01_slow", "still:1,rotate-z:3,still:1", 1, 45.0, 1.0),
    ("02_turns", "still:1,rotate-x:2,rotate-y:2,still:1", 2, 48.0, 1.1),
    ("03_eight", "still:1,figure-eight:4,still:1", 3, 44.0, 0.9),
]
VQF = {"01_slow": (1.0, 0.8, 0.4), "02_turns": (2.0, 1.5, 0.9), "03_eight": (3.0, 2.0, 1.5)}


def run(cmd, **kwargs):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          **kwargs)


def replay_settled(trial, config_args):
    """The RMSE after 30 s of motion that keelmark-replay prints, or None."""
    r = run([REPLAY] + config_args + ["--log", os.path.join(trial, "sensors.log"),
                                      "--truth", os.path.join(trial, "truth.csv"),
                                      "--meta-json", os.path.join(trial, "meta.json"),
                                      "--declination", "0"])
    assert r.returncode == 0, r.stderr
    m = re.search(r"^RMSE after 30 s of motion \(deg\):\s+total\s+(\S+)", r.stdout, re.M)
    return float(m.group(1)) if m else None


def make_dataset(folder, trials=TRIALS):
    for name, script, seed, norm, dip in trials:
        path = os.path.join(folder, name)
        os.makedirs(path)
        r = run([SIMULATE, "--out", os.path.join(path, "sensors.log"),
                 "--truth", os.path.join(path, "truth.csv"), "--script", script,
                 "--seed", str(seed), "--field-norm", str(norm), "--inclination", str(dip)])
        assert r.returncode == 0, r.stderr
        with open(os.path.join(path, "meta.json"), "w") as fh:
            json.dump({"trial": name, "mag_norm_mean_ut": norm,
                       "mag_inclination_rad_mean": dip}, fh)
    with open(os.path.join(folder, "reference.csv"), "w") as fh:
        fh.write("trial,filter,total_rmse_deg,heading_rmse_deg,inclination_rmse_deg\n")
        for name, figures in VQF.items():
            fh.write("%s,vqf-9d-default,%.3f,%.3f,%.3f\n" % ((name,) + figures))
            fh.write("%s,madgwick-beta0.12,%.3f,%.3f,%.3f\n" % (name, 5, 4, 3))
        fh.write("%s,some-other-filter,9,9,9\n" % TRIALS[0][0])
    # Not a trial: lacks its truth.
    os.makedirs(os.path.join(folder, "04_incomplete"))
    open(os.path.join(folder, "04_incomplete", "sensors.log"), "w").close()


def replay_figures(folder, name, config_args):
    trial = next(t for t in TRIALS if t[0] == name)
    path = os.path.join(folder, name)
    r = run([REPLAY] + config_args + [
        "--log", os.path.join(path, "sensors.log"), "--truth", os.path.join(path, "truth.csv"),
        "--field-norm", repr(trial[3]), "--inclination", repr(trial[4]), "--declination", "0"])
    assert r.returncode == 0, r.stderr
    m = re.search(r"RMSE \(deg\):\s+total (\S+)\s+heading (\S+)\s+inclination (\S+)", r.stdout)
    return tuple(float(v) for v in m.groups())


class BroadScriptsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="broad_scripts_test.")
        cls.data = os.path.join(cls.tmp, "broad")
        os.makedirs(cls.data)
        make_dataset(cls.data)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def evaluate(self, *args):
        return run([EVALUATE, "--replay", REPLAY, "--data", self.data, "--jobs", "3"]
                   + list(args))

    def test_json_figures_are_the_replay_figures_beside_the_reference(self):
        r = self.evaluate("--preset", "nine-axis", "--format", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(len(doc["configurations"]), 1)
        entry = doc["configurations"][0]
        self.assertEqual(entry["name"], "nine-axis")
        self.assertEqual([t["trial"] for t in entry["trials"]], [t[0] for t in TRIALS])
        totals = []
        for row in entry["trials"]:
            expected = replay_figures(self.data, row["trial"], ["--preset", "nine-axis"])
            self.assertEqual((row["total"], row["heading"], row["inclination"]), expected)
            self.assertGreater(row["poses"], 0)
            totals.append(expected[0])
        self.assertAlmostEqual(entry["mean"]["total"], sum(totals) / 3, places=9)
        self.assertEqual(doc["reference"]["02_turns"]["vqf"],
                         {"total": 2.0, "heading": 1.5, "inclination": 0.9})
        self.assertAlmostEqual(doc["reference_mean"]["vqf"]["total"], 2.0)
        # Madgwick is complete, Mahony absent from this reference file.
        self.assertIn("madgwick", doc["reference_mean"])
        self.assertNotIn("mahony", doc["reference_mean"])

    def test_make_raw_distorts_only_the_magnetometer_lines(self):
        trial = os.path.join(self.data, TRIALS[0][0])
        out = os.path.join(self.tmp, "raw_copy")
        r = run([MAKE_RAW, trial, "--offset", "10,-20,30", "--soft-iron",
                 "1.1,0.9,1.0,0.1,0,0", "--out", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), out)
        with open(os.path.join(trial, "sensors.log")) as a, \
                open(os.path.join(out, "sensors.log")) as b:
            pairs = list(zip(a, b))
        self.assertGreater(len(pairs), 100)
        mags = 0
        for clean, raw in pairs:
            c, d = clean.split(","), raw.split(",")
            if c[2] != "2":
                self.assertEqual(clean, raw)
                continue
            mags += 1
            m = [float(v) for v in c[5:8]]
            expected = [1.1 * m[0] + 0.1 * m[1] + 10, 0.1 * m[0] + 0.9 * m[1] - 20, m[2] + 30]
            for got, want in zip(d[5:8], expected):
                self.assertAlmostEqual(float(got), want, delta=1e-4 * max(1.0, abs(want)))
        self.assertGreater(mags, 10)
        for name in ("truth.csv", "meta.json"):
            self.assertTrue(os.path.isfile(os.path.join(out, name)))
        # Never into the repository, and the vectors are checked.
        r = run([MAKE_RAW, trial, "--offset", "1,2,3", "--out", os.path.join(SOURCE, "raw")])
        self.assertEqual(r.returncode, 2)
        self.assertFalse(os.path.exists(os.path.join(SOURCE, "raw")))
        r = run([MAKE_RAW, trial, "--offset", "1,2"])
        self.assertEqual(r.returncode, 2)

    def test_raw_mode_replays_each_trial_clean_raw_and_restored(self):
        # Trials long enough for figures after 30 s of motion.
        data = os.path.join(self.tmp, "long")
        trials = [("01_tumble", "still:1,tumble:36,still:1", 4, 45.0, 1.0),
                  ("02_turns", "still:1,rotate-z:12,rotate-x:12,rotate-y:12,still:1", 5, 47.0,
                   1.1)]
        make_dataset(data, trials)
        keep = os.path.join(self.tmp, "raw_mode")
        r = run([EVALUATE, "--replay", REPLAY, "--data", data, "--jobs", "3", "--preset",
                 "nine-axis-insitu", "--raw", "20,-10,5", "--restore-from", "02",
                 "--keep-raw", keep, "--format", "json"])
        self.assertEqual(r.returncode, 0, r.stderr)
        tables = json.loads(r.stdout)
        self.assertEqual(len(tables), 1)
        rows = {row["trial"]: row for row in tables[0]["rows"]}
        self.assertEqual(sorted(rows), [t[0] for t in trials])
        for name, row in rows.items():
            clean = replay_settled(os.path.join(data, name), ["--preset", "nine-axis-insitu"])
            raw = replay_settled(os.path.join(keep, "raw0", name),
                                 ["--preset", "nine-axis-insitu"])
            self.assertTrue(math.isfinite(raw))
            self.assertEqual(row["clean"], clean)
            self.assertEqual(row["raw"], raw)
            # The calibration saved from the raw trial 02 is restored in the others.
            self.assertEqual(row["restored"] is None, name == "02_turns")
        # The tumble calibrates: the offset error is reported.
        self.assertIsNotNone(rows["01_tumble"]["first_cal_s"])
        self.assertLess(rows["01_tumble"]["offset_error"], 2.0)
        r = self.evaluate("--preset", "nine-axis", "--raw", "1,2")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--raw takes 3 or 9 or 12 values", r.stderr)

    def test_text_csv_and_markdown_tables(self):
        r = self.evaluate("--preset", "nine-axis", "--preset", "default", "--trial", "02",
                          "--format", "csv")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = list(csv.DictReader(io.StringIO(r.stdout)))
        self.assertEqual([(x["configuration"], x["trial"]) for x in rows],
                         [("nine-axis", "02_turns"), ("nine-axis", "mean"),
                          ("default", "02_turns"), ("default", "mean")])
        ours = replay_figures(self.data, "02_turns", ["--preset", "default"])
        self.assertAlmostEqual(float(rows[2]["total"]), ours[0], places=3)
        self.assertEqual(rows[2]["vqf_total"], "2.000")
        self.assertEqual(rows[2]["mahony_total"], "")

        r = self.evaluate("--preset", "nine-axis")
        self.assertEqual(r.returncode, 0, r.stderr)
        line = next(l for l in r.stdout.splitlines() if l.startswith("03_eight"))
        cells = line.split()
        total = replay_figures(self.data, "03_eight", ["--preset", "nine-axis"])[0]
        self.assertEqual(float(cells[1]), total)
        self.assertEqual(cells[4], "3.000")  # VQF total
        self.assertAlmostEqual(float(cells[-1]), total - 3.0, places=3)
        self.assertRegex(r.stdout, r"goal: mean \S+ vs VQF 9D 2\.000")

        r = self.evaluate("--preset", "nine-axis", "--format", "markdown")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"\| 01_slow \| [0-9.]+ \| [0-9.]+ \| [0-9.]+ \| 1\.000 \|")
        self.assertRegex(r.stdout, r"\| \*\*mean\*\* \|")

    def test_readme_table_is_replaced_between_its_markers(self):
        readme = os.path.join(self.tmp, "README.md")
        begin = "<!-- broad-table:begin (scripts/evaluate-broad --update-readme) -->"
        with open(readme, "w") as fh:
            fh.write("# Title\n\n%s\nold table\n<!-- broad-table:end -->\n\nafter\n" % begin)
        r = self.evaluate("--update-readme", readme)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(readme) as fh:
            text = fh.read()
        self.assertTrue(text.startswith("# Title\n\n" + begin + "\n`nine-axis` (RMSE"), text)
        self.assertTrue(text.endswith("<!-- broad-table:end -->\n\nafter\n"), text)
        self.assertNotIn("old table", text)
        total = replay_figures(self.data, "02_turns", ["--preset", "nine-axis"])[0]
        self.assertIn("| 02_turns | %.3f |" % total, text)

        with open(readme, "w") as fh:
            fh.write("no markers\n")
        self.assertEqual(self.evaluate("--update-readme", readme).returncode, 2)
        r = self.evaluate("--update-readme", readme, "--preset", "default", "--preset", "nine-axis")
        self.assertEqual(r.returncode, 2)
        self.assertIn("takes one configuration", r.stderr)
        with open(readme) as fh:
            self.assertEqual(fh.read(), "no markers\n")

    def test_config_file_is_evaluated_like_the_preset_it_holds(self):
        # A text configuration that sets nothing is the built-in one, like --preset default.
        builtin = os.path.join(self.tmp, "builtin.txtpb")
        with open(builtin, "w") as fh:
            fh.write("# nothing set: the built-in configuration\n")
        r = self.evaluate("--config", builtin, "--trial", "01", "--format", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        row = json.loads(r.stdout)["configurations"][0]["trials"][0]
        self.assertEqual((row["total"], row["heading"], row["inclination"]),
                         replay_figures(self.data, "01_slow", ["--preset", "default"]))
        # An empty binary file is what a failed encoding leaves behind: refused, not taken for
        # the built-in configuration.
        empty = os.path.join(self.tmp, "empty.bin")
        open(empty, "wb").close()
        r = self.evaluate("--config", empty, "--trial", "01", "--format", "json")
        self.assertEqual(r.returncode, 1, r.stderr)
        row = json.loads(r.stdout)["configurations"][0]["trials"][0]
        self.assertIn("empty file, not a configuration", row["error"])

    def test_failures_and_absent_recordings(self):
        bad = os.path.join(self.tmp, "bad.bin")
        with open(bad, "wb") as fh:
            fh.write(b"\x0a\xff\xff\xff\x0f")
        r = self.evaluate("--config", bad, "--format", "json")
        self.assertEqual(r.returncode, 1)
        entry = json.loads(r.stdout)["configurations"][0]
        self.assertEqual(entry["failed"], 3)
        self.assertIn("not a valid InertialEstimatorConfiguration", entry["trials"][0]["error"])
        self.assertIsNone(entry["mean"]["total"])

        r = self.evaluate("--config", os.path.join(self.tmp, "missing.bin"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("no such file", r.stderr)

        for fmt in ("text", "json"):
            r = run([EVALUATE, "--replay", REPLAY, "--data", os.path.join(self.tmp, "none"),
                     "--format", fmt])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("nothing to evaluate", r.stdout + r.stderr)
        r = self.evaluate("--trial", "no-such-trial")
        self.assertEqual(r.returncode, 0)
        self.assertIn("holds no trials matching --trial", r.stdout)


    def tune(self, *args):
        # Figures are kept only where a test asks for it.
        cache = [] if "--cache" in args else ["--no-cache"]
        return run([TUNE, "--no-build", "--build", BUILD, "--data", self.data, "--jobs", "3",
                    "--quiet"] + cache + list(args))

    SPACE = ["--param", "measurement_noise_parameters.accel_stddev=0.1:1.6:log",
             "--param", "process_noise_parameters.attitude_x+process_noise_parameters.attitude_y"
                        "+process_noise_parameters.attitude_z=1e-5:1e-2:log",
             "--param", "accel_flags.use_accel_verifier=true,false",
             "--rounds", "1", "--random", "1", "--seed", "4"]

    def test_tuner_scores_left_out_trials_with_values_chosen_on_the_others(self):
        report_path = os.path.join(self.tmp, "tune.json")
        out = os.path.join(self.tmp, "chosen.bin")
        r = self.tune(*(self.SPACE + ["--json", report_path, "--out", out]))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(report_path) as fh:
            report = json.load(fh)
        names = [t[0] for t in TRIALS]
        self.assertEqual([f["left_out"] for f in report["folds"]], names)
        start = report["start"]["figures"]
        for f in report["folds"]:
            train = [n for n in names if n != f["left_out"]]
            # The search never ends worse than where it started.
            self.assertLessEqual(f["train_score"],
                                 sum(start[n]["total"] for n in train) / 2 + 1e-9)
            # A fold is the same search as a run on its training trials alone
            # (in another process: the search is deterministic).
            alone = self.tune(*(self.SPACE + ["--no-folds", "--json", report_path]
                                + sum([["--trial", n] for n in train], [])))
            self.assertEqual(alone.returncode, 0, alone.stderr)
            with open(report_path) as fh:
                self.assertEqual(json.load(fh)["all"]["values"], f["values"])
        self.assertAlmostEqual(report["leave_one_out_mean"],
                               sum(f["left_out_score"] for f in report["folds"]) / 3)
        self.assertIn("leave-one-out mean of the left-out total RMSE: %.3f"
                      % report["leave_one_out_mean"], r.stdout)

        # The starting point is the nine-axis preset, and the written
        # configuration scores as the report says.
        for n in names:
            self.assertEqual(tuple(start[n][m] for m in ("total", "heading", "inclination")),
                             replay_figures(self.data, n, ["--preset", "nine-axis"]))
        e = self.evaluate("--config", out, "--format", "json")
        self.assertEqual(e.returncode, 0, e.stderr)
        for row in json.loads(e.stdout)["configurations"][0]["trials"]:
            self.assertEqual(row["total"], report["all"]["figures"][row["trial"]]["total"])
        sys.path.insert(0, os.path.join(BUILD, "pyproto"))
        import estimator_configuration_pb2 as pb
        c = pb.InertialEstimatorConfiguration()
        with open(out, "rb") as fh:
            c.ParseFromString(fh.read())
        q = c.inertial_navigation_filter_configuration.filter_parameters.process_noise_parameters
        chosen = report["all"]["values"]
        key = ("inertial_navigation_filter_configuration.filter_parameters."
               "process_noise_parameters.attitude_x")
        self.assertEqual(q.attitude_x, q.attitude_y)
        self.assertEqual(q.attitude_x, q.attitude_z)
        self.assertAlmostEqual(q.attitude_x, chosen[key + "+" + key[:-1] + "y+" + key[:-1] + "z"])

    def test_selection_folds_pick_on_the_training_trials_and_reuse_the_cache(self):
        cache = os.path.join(self.tmp, "figure-cache")
        report_path = os.path.join(self.tmp, "select.json")
        args = ["--param", "measurement_noise_parameters.accel_stddev=0.1:1.6:log",
                "--param", "accel_flags.use_accel_verifier=true,false",
                "--select", "3", "--grid", "--seed", "2", "--cache", cache,
                "--json", report_path]
        r = self.tune(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(report_path) as fh:
            report = json.load(fh)
        evaluated = report["evaluated"]
        # The start, the 3 x 2 grid and three random points, each once.
        self.assertEqual(len(evaluated), len({json.dumps(e["values"], sort_keys=True)
                                              for e in evaluated}))
        self.assertGreaterEqual(len(evaluated), 7)
        self.assertEqual(report["replays"], len(evaluated) * len(TRIALS))
        names = [t[0] for t in TRIALS]

        def mean_total(e, trials):
            return sum(e["figures"][n]["total"] for n in trials) / len(trials)
        for f in report["folds"]:
            train = [n for n in names if n != f["left_out"]]
            best = min(mean_total(e, train) for e in evaluated)
            chosen = next(e for e in evaluated if e["values"] == f["values"])
            self.assertAlmostEqual(f["train_score"], best, places=9)
            self.assertAlmostEqual(mean_total(chosen, train), best, places=9)
            self.assertEqual(f["left_out_score"], chosen["figures"][f["left_out"]]["total"])
        self.assertAlmostEqual(report["all"]["score"],
                               min(mean_total(e, names) for e in evaluated), places=9)

        # A second run reads every figure from the cache and reports the same.
        again = self.tune(*args)
        self.assertEqual(again.returncode, 0, again.stderr)
        with open(report_path) as fh:
            second = json.load(fh)
        self.assertEqual(second["replays"], 0)
        self.assertEqual(second["folds"], report["folds"])
        self.assertEqual(second["evaluated"], report["evaluated"])

    def test_selection_near_the_start(self):
        report_path = os.path.join(self.tmp, "spread.json")
        r = self.tune("--param", "measurement_noise_parameters.accel_stddev=0.1:1.6:log",
                      "--select", "4", "--spread", "0.1", "--no-folds", "--json", report_path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(report_path) as fh:
            report = json.load(fh)
        key = ("inertial_navigation_filter_configuration.filter_parameters."
               "measurement_noise_parameters.accel_stddev")
        start = report["start"]["values"][key]
        values = [e["values"][key] for e in report["evaluated"]]
        self.assertEqual(len(values), 5)
        # Within a tenth of the log range (0.1 to 1.6) of the start.
        for v in values:
            self.assertLessEqual(abs(math.log(v / start)), 0.1 * math.log(16) + 1e-6, values)

    def test_selection_fold_logic(self):
        import types
        module = types.ModuleType("tune_broad")
        module.__file__ = TUNE
        with open(TUNE) as fh:
            exec(compile(fh.read(), TUNE, "exec"), module.__dict__)
        # Candidate "a" is best on trials 0 and 1 but fails trial 2; "b" is
        # steady; "c" ties "b" on the training trials of fold 1 and comes later.
        table = {"a": [1.0, 1.0, 9.0], "b": [2.0, 1.5, 2.0], "c": [2.0, 1.5, 2.0]}

        def score(c, indices):
            return sum(table[c][i] for i in indices) / len(indices)
        folds, everyone = module.select_folds(["a", "b", "c"], 3, score)
        self.assertEqual([(k, c) for k, c, _ in folds], [(0, "b"), (1, "b"), (2, "a")])
        self.assertEqual([s for _, _, s in folds], [1.75, 2.0, 1.0])
        self.assertEqual(everyone, ("b", 5.5 / 3))

    def test_tuner_score_with_worst_trial_weight(self):
        report_path = os.path.join(self.tmp, "worst.json")
        r = self.tune("--param", "measurement_noise_parameters.accel_stddev=0.1:1",
                      "--rounds", "0", "--no-folds", "--worst-weight", "2",
                      "--metric", "heading", "--json", report_path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(report_path) as fh:
            report = json.load(fh)
        heading = {n: f["heading"] for n, f in report["all"]["figures"].items()}
        excess = max(heading[n] - VQF[n][1] for n in heading)
        self.assertAlmostEqual(report["all"]["score"],
                               sum(heading.values()) / 3 + 2 * excess, places=9)
        self.assertEqual(report["all"]["values"], report["start"]["values"])

    def test_tuner_refuses_bad_spaces(self):
        cases = [
            (["--param", "accel_stddev=0.1:1"], "'accel_stddev' is ambiguous"),
            (["--param", "no_such_field=1:2"], "no configuration field 'no_such_field'"),
            (["--param", "measurement_noise_parameters.accel_stddev=2:1"], "LO must be below HI"),
            (["--param", "measurement_noise_parameters.accel_stddev=0:1:log"],
             "a log range must be positive"),
            (["--param", "measurement_noise_parameters.accel_stddev=a,b"], "'a' is not a number"),
            (["--param", "accel_flags.use_accel_verifier=true"], "at least two choices"),
            (["--param", "measurement_noise_parameters.accel_stddev=0.1:1",
              "--param", "filter_parameters.measurement_noise_parameters.accel_stddev=1,2"],
             "is given twice"),
            ([], "no parameters"),
            (["--param", "measurement_noise_parameters.accel_stddev=0.1:1", "--preset", "x"],
             "unknown preset 'x'"),
            (["--param", "measurement_noise_parameters.accel_stddev=0.1:1", "--grid"],
             "--grid goes with --select"),
            (["--param", "measurement_noise_parameters.accel_stddev=0.1:1", "--select", "1",
              "--spread", "0"], "--spread must be in (0, 1]"),
        ]
        for args, message in cases:
            r = self.tune(*args)
            self.assertEqual(r.returncode, 2, (args, r.stdout))
            self.assertIn(message, r.stderr)
        r = run([TUNE, "--no-build", "--build", BUILD, "--data", os.path.join(self.tmp, "none"),
                 "--param", "x=1:2"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("nothing to tune", r.stdout)


    def test_symptom_scenarios(self):
        r = run([SYMPTOMS, "--no-build", "--build", BUILD, "--jobs", "2", "--format", "json",
                 "--scenario", "magnetic-disturbance", "--scenario", "hand-motion"])
        self.assertEqual(r.returncode, 0, r.stderr)
        results = json.loads(r.stdout)
        self.assertEqual([x["scenario"] for x in results], ["magnetic-disturbance", "hand-motion"])
        for x in results:
            for key in ("total", "heading", "inclination", "max_heading_moving",
                        "rest_heading_start", "rest_heading_end", "refused_percent_accel_model"):
                self.assertIsInstance(x[key], float, (x["scenario"], key))
            self.assertLessEqual(x["heading"], x["max_heading_moving"])
            self.assertLessEqual(x["rest_heading_end"], x["rest_heading_max"])
            self.assertTrue(0 < x["mag_used_percent"] <= 100, x["mag_used_percent"])
        # The magnet makes the magnetometer tests refuse some samples: the
        # outlier test of the update or the disturbance test before it.
        self.assertGreater(results[0]["refused_percent_mag_model"] +
                           results[0].get("refused_percent_mag_disturbance", 0.0), 0.0)

        # Every scenario the script names is one the simulator knows.
        import types
        module = types.ModuleType("simulate_symptoms")
        module.__file__ = SYMPTOMS
        with open(SYMPTOMS) as fh:
            exec(compile(fh.read(), SYMPTOMS, "exec"), module.__dict__)
        simulate = os.path.join(BUILD, "tools", "keelmark-simulate")
        for name in module.SCENARIOS + ["no-such-scenario"]:
            r = run([simulate, "--scenario", name, "--out", os.path.join(self.tmp, "s.log")])
            self.assertEqual(r.returncode, 2 if name == "no-such-scenario" else 0, r.stderr)
        # The error metric: a turn about up is heading only, a tilt inclination only.
        c, s = math.cos(math.radians(5)), math.sin(math.radians(5))
        for q, expected in [((c, 0, 0, s), (10, 10, 0)), ((c, s, 0, 0), (10, 0, 10)),
                            ((-c, 0, -s, 0), (10, 0, 10))]:
            for got, want in zip(module.errors_deg(q, (1, 0, 0, 0)), expected):
                self.assertAlmostEqual(got, want, places=9)


if __name__ == "__main__":
    unittest.main(verbosity=2)
