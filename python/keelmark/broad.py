"""Recordings with ground truth in the shared format, and their scores.

A recording is a folder with

    sensors.log  the sensor-log text format, one sample a line
    truth.csv    timestamp_ns,qw,qx,qy,qz,moving (or qx,qy,qz,qw), NaN
                 where the truth is unknown
    meta.json    mag_norm_mean_ut and mag_inclination_rad_mean (the local
                 field; north is magnetic north, so declination 0)

evaluate(folder) replays it through a session as keelmark-replay does
(`keelmark-replay --log sensors.log --meta-json meta.json --truth
truth.csv`) and scores it with the same metric, so its figures are the ones
that tool prints. For an estimate q_est and the truth q_true (body to
world), the error q_err = q_est * inverse(q_true) gives

    total       = 2 acos(clamp(|w|, 0, 1))
    heading     = 2 atan(|z / w|)
    inclination = 2 acos(clamp(sqrt(w^2 + z^2), 0, 1))

and each RMSE (degrees) runs over the moving truth rows whose truth is not
NaN, each matched with the latest pose at or before its time.
"""
import json
import math
import os
from dataclasses import dataclass, field
from typing import Dict, Optional

import numpy as np

from . import Message, _keelmark, _session_settings

__all__ = ["Poses", "Recording", "Score", "Truth", "attitude_errors", "evaluate", "read_recording", "read_truth",
           "replay", "score"]

TRUTH_HEADER = "timestamp_ns,qw,qx,qy,qz,moving"
TRUTH_HEADER_SCALAR_LAST = "timestamp_ns,qx,qy,qz,qw,moving"
_NAN_TEXTS = ("nan", "NaN", "NAN", "-nan")


@dataclass
class Truth:
    timestamps_ns: np.ndarray  # int64, non-decreasing
    quaternions_wxyz: np.ndarray  # N x 4, normalised; zeros where unknown
    valid: np.ndarray  # bool: the truth is known
    moving: np.ndarray  # bool: the row counts for the metrics


@dataclass
class Recording:
    path: str
    name: str
    field_norm_ut: float
    inclination_rad: float
    samples: Dict[str, np.ndarray]  # as keelmark._keelmark.read_sensor_log returns them
    truth: Optional[Truth]
    meta: dict = field(default_factory=dict)


@dataclass
class Poses:
    """Every pose a session published, in publication order."""
    timestamps_ns: np.ndarray
    quaternions: np.ndarray  # x, y, z, w
    heading_error_rad: np.ndarray
    refused_samples: int = 0


@dataclass
class Score:
    rows: int = 0  # all truth rows
    moving_rows: int = 0  # rows with moving = 1
    nan_rows: int = 0  # moving rows skipped for NaN truth
    missing_rows: int = 0  # moving rows before the first pose
    matched_rows: int = 0  # moving rows in the RMSE
    total_deg: float = math.nan
    heading_deg: float = math.nan
    inclination_deg: float = math.nan
    poses: int = 0

    def summary(self) -> dict:
        """The figures as keelmark-replay's summary prints them (three
        decimals): {"total", "heading", "inclination", "poses"}."""
        return {"total": float("%.3f" % self.total_deg),
                "heading": float("%.3f" % self.heading_deg),
                "inclination": float("%.3f" % self.inclination_deg),
                "poses": self.poses}


def read_truth(path: str) -> Truth:
    """Parses a truth file; ValueError "PATH:LINE: reason" on bad content."""
    times, quats, valid, moving = [], [], [], []
    order = None
    with open(path) as fh:
        for number, text in enumerate(fh, 1):
            text = text.rstrip("\n").rstrip("\r")
            if not text:
                continue
            if order is None:
                if text not in (TRUTH_HEADER, TRUTH_HEADER_SCALAR_LAST):
                    raise ValueError("%s:%d: expected the header %s or %s"
                                     % (path, number, TRUTH_HEADER, TRUTH_HEADER_SCALAR_LAST))
                order = (0, 1, 2, 3) if text == TRUTH_HEADER else (3, 0, 1, 2)
                continue
            items = text.split(",")
            where = "%s:%d: " % (path, number)
            if len(items) != 6:
                raise ValueError(where + "expected 6 comma-separated items, found %d" % len(items))
            try:
                t = int(items[0])
            except ValueError:
                raise ValueError(where + "timestamp_ns is not an integer") from None
            if items[5] not in ("0", "1"):
                raise ValueError(where + "moving is neither 0 nor 1")
            q = [0.0] * 4  # w, x, y, z
            unknown = False
            for k in range(4):
                item = items[1 + order[k]]
                if item in _NAN_TEXTS:
                    unknown = True
                    continue
                try:
                    q[k] = float(item)
                except ValueError:
                    q[k] = math.nan
                if not math.isfinite(q[k]):
                    raise ValueError(where + "q%s is neither a finite number nor nan" % "wxyz"[k])
            if times and t < times[-1]:
                raise ValueError(where + "timestamp_ns goes backwards")
            if not unknown:
                norm = math.sqrt(sum(v * v for v in q))
                if not norm > 1e-6:
                    raise ValueError(where + "quaternion has zero norm")
                q = [v / norm for v in q]
            else:
                q = [1.0, 0.0, 0.0, 0.0]
            times.append(t)
            quats.append(q)
            valid.append(not unknown)
            moving.append(items[5] == "1")
    if order is None:
        raise ValueError("%s: empty file, expected the header %s" % (path, TRUTH_HEADER))
    return Truth(np.array(times, dtype=np.int64), np.array(quats, dtype=np.float64).reshape(-1, 4),
                 np.array(valid, dtype=bool), np.array(moving, dtype=bool))


def read_recording(path: str, truth: bool = True) -> Recording:
    """Reads a recording folder (sensors.log, meta.json, and truth.csv unless
    `truth` is False)."""
    meta_path = os.path.join(path, "meta.json")
    with open(meta_path) as fh:
        meta = json.load(fh)
    try:
        norm = float(meta["mag_norm_mean_ut"])
        dip = float(meta["mag_inclination_rad_mean"])
    except (KeyError, TypeError, ValueError) as e:
        raise ValueError("%s: no usable mag_norm_mean_ut and mag_inclination_rad_mean (%s)"
                         % (meta_path, e)) from None
    samples = _keelmark.read_sensor_log(os.path.join(path, "sensors.log"))
    return Recording(path=path, name=os.path.basename(os.path.normpath(path)),
                     field_norm_ut=norm, inclination_rad=dip, samples=samples,
                     truth=read_truth(os.path.join(path, "truth.csv")) if truth else None,
                     meta=meta)


def replay(recording: Recording, preset: str = "nine-axis", config: Optional[Message] = None,
           metadata: Optional[Message] = None) -> Poses:
    """Pushes the recording's samples, in file order, through a session with
    the recording's field (declination 0); the work runs without the GIL."""
    s = recording.samples
    settings = _session_settings(preset, config, metadata,
                         (recording.field_norm_ut, recording.inclination_rad, 0.0))
    t, q, h, refused = _keelmark.run_samples(*settings, s["sensors"], s["timestamps_ns"], s["values"],
                                             s["calibrated"], s["bias"], s["accuracy"])
    return Poses(t, q, h, refused)


def _normalized(q: np.ndarray) -> np.ndarray:
    return q / np.sqrt((q * q).sum(axis=1))[:, None]


def attitude_errors(estimate_xyzw: np.ndarray, truth_wxyz: np.ndarray) -> Dict[str, np.ndarray]:
    """{"total", "heading", "inclination"}: the errors (radians) of estimates
    (N x 4, x, y, z, w) against true attitudes (N x 4, w, x, y, z)."""
    est = _normalized(np.asarray(estimate_xyzw, dtype=np.float64))
    tru = _normalized(np.asarray(truth_wxyz, dtype=np.float64))
    # q_err = q_est * conj(q_true) for unit quaternions.
    aw, ax, ay, az = est[:, 3], est[:, 0], est[:, 1], est[:, 2]
    bw, bx, by, bz = tru[:, 0], -tru[:, 1], -tru[:, 2], -tru[:, 3]
    w = np.abs(aw * bw - ax * bx - ay * by - az * bz)
    z = np.abs(aw * bz + ax * by - ay * bx + az * bw)
    return {
        "total": 2.0 * np.arccos(np.clip(w, 0.0, 1.0)),
        "heading": 2.0 * np.arctan2(z, w),
        "inclination": 2.0 * np.arccos(np.clip(np.sqrt(w * w + z * z), 0.0, 1.0)),
    }


def score(poses: Poses, truth: Truth) -> Score:
    """The truth comparison of keelmark-replay."""
    order = np.argsort(poses.timestamps_ns, kind="stable")
    pose_t = poses.timestamps_ns[order]
    result = Score(rows=len(truth.timestamps_ns), moving_rows=int(truth.moving.sum()),
                   nan_rows=int((truth.moving & ~truth.valid).sum()), poses=len(pose_t))
    index = np.searchsorted(pose_t, truth.timestamps_ns, side="right") - 1
    has_pose = index >= 0
    result.missing_rows = int((truth.moving & truth.valid & ~has_pose).sum())
    rows = truth.moving & truth.valid & has_pose
    result.matched_rows = int(rows.sum())
    if result.matched_rows == 0:
        return result
    errors = attitude_errors(poses.quaternions[order][index[rows]], truth.quaternions_wxyz[rows])
    for name, e in errors.items():
        rmse = math.sqrt(float(np.sum(e * e)) / result.matched_rows) * (180.0 / math.pi)
        setattr(result, name + "_deg", rmse)
    return result


def evaluate(path: str, preset: str = "nine-axis", config: Optional[Message] = None) -> Score:
    """Replays and scores one recording folder."""
    recording = read_recording(path)
    return score(replay(recording, preset, config), recording.truth)
