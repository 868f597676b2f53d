"""The BROAD recordings and how one configuration scores on them.

Shared by scripts/evaluate-broad and scripts/tune-broad: finds the trials
of a data folder, reads their metadata and the public filters' figures in
reference.csv, replays trials through keelmark-replay in parallel and reads
the RMSE figures it prints.
"""
import concurrent.futures
import csv
import json
import math
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_DATA = os.path.join(ROOT, "..", "shared", "datasets", "broad")

# Public filters of reference.csv, by the short name the tables show.
REFERENCE_FILTERS = (
    ("vqf", "vqf-9d-default", "VQF 9D"),
    ("madgwick", "madgwick-beta0.12", "Madgwick"),
    ("mahony", "mahony-kp0.74-ki0.0012", "Mahony"),
)
METRICS = ("total", "heading", "inclination")

_RMSE = re.compile(r"^RMSE \(deg\):\s+total\s+(\S+)\s+heading\s+(\S+)\s+inclination\s+(\S+)",
                   re.MULTILINE)
_POSES = re.compile(r"^poses:\s+(\d+)", re.MULTILINE)
_SETTLED = re.compile(r"^RMSE after 30 s of motion \(deg\):\s+total\s+(\S+)", re.MULTILINE)
_FIRST_CAL = re.compile(r"^first mag calibration:\s+(\S+) s \(bias (\S+),(\S+),(\S+) uT\)",
                        re.MULTILINE)
_LAST_CAL = re.compile(r"^mag calibrations:\s+(\d+) \(last: bias (\S+),(\S+),(\S+) uT",
                       re.MULTILINE)


class Trial:
    def __init__(self, path, field_norm_ut, dip_rad, name=None):
        self.path = path
        self.name = name or os.path.basename(path)
        self.field_norm_ut = field_norm_ut
        self.dip_rad = dip_rad

    def replay_args(self):
        return ["--log", os.path.join(self.path, "sensors.log"),
                "--truth", os.path.join(self.path, "truth.csv"),
                "--field-norm", repr(self.field_norm_ut),
                "--inclination", repr(self.dip_rad), "--declination", "0"]


def version_text(name):
    """"NAME VERSION" with the project's version, for the scripts' --version."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as fh:
        found = re.search(r"^project\(keelmark VERSION ([0-9.]+)", fh.read(), re.M)
    return "%s %s" % (name, found.group(1) if found else "unknown")


def data_dir(explicit=None):
    return explicit or os.environ.get("KEELMARK_BROAD_DIR") or DEFAULT_DATA


def find_trials(folder):
    """Trials of `folder` in name order; raises ValueError on bad metadata."""
    trials = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        files = [os.path.join(path, f) for f in ("sensors.log", "truth.csv", "meta.json")]
        if not all(os.path.isfile(f) for f in files):
            continue
        try:
            with open(files[2]) as fh:
                meta = json.load(fh)
            norm = float(meta["mag_norm_mean_ut"])
            dip = float(meta["mag_inclination_rad_mean"])
        except (OSError, ValueError, KeyError, TypeError) as e:
            raise ValueError("%s: no usable mag_norm_mean_ut and mag_inclination_rad_mean (%s)"
                             % (files[2], e))
        if not (math.isfinite(norm) and math.isfinite(dip)):
            raise ValueError("%s: field strength or dip is not finite" % files[2])
        trials.append(Trial(path, norm, dip))
    return trials


def read_reference(folder):
    """{trial: {short filter name: {metric: degrees}}}; empty without the file."""
    path = os.path.join(folder, "reference.csv")
    table = {}
    if not os.path.isfile(path):
        return table
    names = {long: short for short, long, _ in REFERENCE_FILTERS}
    with open(path, newline="") as fh:
        for row in csv.DictReader(fh):
            short = names.get(row.get("filter"))
            if short is None:
                continue
            try:
                figures = {m: float(row[m + "_rmse_deg"]) for m in METRICS}
            except (KeyError, TypeError, ValueError):
                continue
            table.setdefault(row["trial"], {})[short] = figures
    return table


def parse_replay_output(text):
    """{metric: degrees, "poses": n} from keelmark-replay's summary, or None."""
    m = _RMSE.search(text)
    if m is None:
        return None
    result = {}
    for metric, value in zip(METRICS, m.groups()):
        try:
            result[metric] = float(value)
        except ValueError:
            result[metric] = float("nan")
    p = _POSES.search(text)
    result["poses"] = int(p.group(1)) if p else None
    m = _SETTLED.search(text)
    result["settled"] = float(m.group(1)) if m else None
    m = _FIRST_CAL.search(text)
    result["first_cal_s"] = float(m.group(1)) if m else None
    m = _LAST_CAL.search(text)
    result["calibrations"] = int(m.group(1)) if m else 0
    result["last_bias"] = [float(v) for v in m.groups()[1:]] if m else None
    return result


def run_replay(binary, args):
    """The figures of one keelmark-replay run, or {"error": reason}."""
    proc = subprocess.run([binary] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
    figures = parse_replay_output(proc.stdout) if proc.returncode == 0 else None
    if figures is None:
        lines = (proc.stderr.strip() or proc.stdout.strip() or "no output").splitlines()
        return {"error": "exit %d: %s" % (proc.returncode, lines[-1])}
    return figures


class Replayer:
    """Runs keelmark-replay on trials, `jobs` processes at a time."""

    def __init__(self, binary, jobs):
        self.binary = binary
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs))

    def _run(self, trial, config_args):
        if callable(config_args):  # arguments that depend on an earlier run
            config_args = config_args()
        return run_replay(self.binary, config_args + trial.replay_args())

    def run_many(self, tasks):
        """`tasks` = [(trial, config_args)]; results in the same order."""
        futures = [self.pool.submit(self._run, t, a) for t, a in tasks]
        return [f.result() for f in futures]


class DaskReplayer:
    """Scores trials like Replayer, with the keelmark Python package on a
    Dask cluster: the scheduler at `address`, or a LocalCluster of `workers`
    processes for "local". The figures are keelmark-replay's summary ones.
    The workers need the package and the trials at the same paths."""

    def __init__(self, address, workers):
        import keelmark.fleet
        self.fleet = keelmark.fleet
        self.client = keelmark.fleet.connect(None if address == "local" else address,
                                             max(1, workers))

    def run_many(self, tasks):
        """`tasks` = [(trial, ["--config", FILE] or ["--preset", NAME])]."""
        jobs = []
        for trial, config_args in tasks:
            flag, value = config_args
            if flag == "--config":
                with open(value, "rb") as fh:
                    jobs.append((trial.path, fh.read(), "nine-axis"))
            else:
                jobs.append((trial.path, None, value))
        return self.fleet.evaluate_summaries(jobs, self.client)

    def close(self):
        self.client.close()


# Magnetometer lines of the sensor log (calibrated and uncalibrated types).
MAG_TYPES = ("2", "14")


def parse_vector(text, sizes, name):
    try:
        values = [float(v) for v in text.split(",")]
    except ValueError:
        raise ValueError("%s: not a list of numbers: %s" % (name, text))
    if len(values) not in sizes:
        raise ValueError("%s takes %s values, not %d"
                         % (name, " or ".join(map(str, sizes)), len(values)))
    return values


def soft_iron_matrix(values):
    """3x3 rows from 9 values (row by row) or 6 (xx,yy,zz,xy,xz,yz, symmetric)."""
    if values is None:
        return [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    if len(values) == 9:
        return [values[0:3], values[3:6], values[6:9]]
    xx, yy, zz, xy, xz, yz = values
    return [[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]]


def distort_line(line, matrix, offset):
    items = line.rstrip("\r\n").split(",")
    if len(items) < 8 or items[2] not in MAG_TYPES:
        return line
    m = [float(v) for v in items[5:8]]
    for i in range(3):
        value = sum(matrix[i][j] * m[j] for j in range(3)) + offset[i]
        items[5 + i] = "%.6g" % value
    return ",".join(items) + "\n"


def write_raw_trial(trial_dir, out_dir, matrix, offset):
    with open(os.path.join(trial_dir, "sensors.log")) as src, \
            open(os.path.join(out_dir, "sensors.log"), "w") as dst:
        for line in src:
            dst.write(distort_line(line, matrix, offset))
    for name in ("truth.csv", "meta.json"):
        path = os.path.join(trial_dir, name)
        if os.path.isfile(path):
            shutil.copyfile(path, os.path.join(out_dir, name))


def score(figures, metric="total"):
    """The figure to minimise; infinite for a failed or undefined run."""
    value = figures.get(metric) if figures else None
    if value is None or not math.isfinite(value):
        return float("inf")
    return value


def build_tools(build, targets):
    """Installs what is missing and builds `targets` in `build`; False on failure."""
    try:
        subprocess.run([os.path.join(ROOT, "scripts", "setup")], check=True,
                       stdout=sys.stderr)
        # A tree configured before keeps its build type (a Release tree used
        # for benchmarks stays one); a new tree gets RelWithDebInfo.
        configure = ["cmake", "-S", ROOT, "-B", build]
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            configure.append("-DCMAKE_BUILD_TYPE=RelWithDebInfo")
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        jobs = str(min(4, os.cpu_count() or 1))  # the machine may be shared
        subprocess.run(["cmake", "--build", build, "-j", jobs, "--target"] + list(targets),
                       check=True, stdout=sys.stderr)
    except (OSError, subprocess.CalledProcessError) as e:
        print("cannot build %s: %s" % (" ".join(targets), e), file=sys.stderr)
        return False
    return True
