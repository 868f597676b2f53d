"""Whether published uncertainties and the filter's covariance tell the truth.

Reads a replay's pose CSV (heading_error_rad and tilt_error_rad per pose), its
debug CSV (the state and the attitude block of the covariance per
propagation) and the truth CSV, and scores the moving rows from
`settle_s` after the first moving row on:

- the published heading and tilt uncertainty: the share of rows whose error
  is within one and two of them, the median uncertainty over the median
  error, and the share that still says pi (the heading is unknown);
- the filter's own attitude covariance: the normalised estimation error
  squared (NEES, 3 degrees of freedom: mean 3 and 95 % of the rows at most
  7.815 when consistent) and the same shares for the heading alone.

Errors against the truth follow the metric of the recordings: with
q_err = q_est * inverse(q_true), heading = 2 atan |z / w| and
inclination (tilt) = 2 acos sqrt(w^2 + z^2).
"""
import bisect
import csv
import math

CHI2_3_95 = 7.815
PI_RAD = 3.14159
SETTLE_S = 10.0


def qmul(a, b):
    aw, ax, ay, az = a
    bw, bx, by, bz = b
    return (aw * bw - ax * bx - ay * by - az * bz,
            aw * bx + ax * bw + ay * bz - az * by,
            aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw)


def qconj(q):
    return (q[0], -q[1], -q[2], -q[3])


def qnorm(q):
    n = math.sqrt(sum(c * c for c in q))
    return tuple(c / n for c in q) if n > 0 else None


def heading_tilt_error(estimate, truth):
    """(heading, tilt) error in rad of two quaternions (w, x, y, z)."""
    w, _, _, z = qmul(estimate, qconj(truth))
    w, z = abs(w), z if w >= 0 else -z
    heading = 2.0 * math.atan(abs(z) / w) if w > 0 else math.pi
    tilt = 2.0 * math.acos(min(1.0, math.sqrt(w * w + z * z)))
    return heading, tilt


def read_truth(path):
    """[(t, q (w, x, y, z) or None, moving)]."""
    rows = []
    with open(path, newline="") as fh:
        reader = csv.reader(fh)
        header = next(reader)
        scalar_last = header[1] == "qx"
        for cells in reader:
            v = [float(c) for c in cells[1:5]]
            q = (v[3], v[0], v[1], v[2]) if scalar_last else tuple(v)
            rows.append((int(cells[0]), None if any(math.isnan(c) for c in q) else qnorm(q),
                         cells[5].strip() == "1"))
    return rows


def read_poses(path):
    """Times and (q (w, x, y, z), heading sigma, tilt sigma or None) per pose."""
    times, poses = [], []
    with open(path, newline="") as fh:
        reader = csv.reader(fh)
        header = next(reader)
        tilt_col = header.index("tilt_error_rad") if "tilt_error_rad" in header else None
        heading_col = header.index("heading_error_rad")
        for c in reader:
            times.append(int(c[0]))
            q = (float(c[4]), float(c[1]), float(c[2]), float(c[3]))
            poses.append((q, float(c[heading_col]),
                          float(c[tilt_col]) if tilt_col is not None else None))
    return times, poses


def read_states(path):
    """Times and (q (w, x, y, z), 3x3 attitude covariance) per traced state."""
    states, covariances = {}, {}
    with open(path) as fh:
        for line in fh:
            if ",state," in line:
                cells = line.split(",")
                v = [float(c) for c in cells[2:]]
                states[int(cells[0])] = (v[9], v[6], v[7], v[8])
            elif ",attitude_covariance," in line:
                cells = line.split(",")
                v = [float(c) for c in cells[2:11]]
                covariances[int(cells[0])] = (v[0:3], v[3:6], v[6:9])
    times = sorted(t for t in states if t in covariances)
    return times, [(states[t], covariances[t]) for t in times]


def inverse3(m):
    (a, b, c), (d, e, f), (g, h, i) = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    if not det > 0:
        return None
    return ((( e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det),
            ((f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det),
            ((d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det))


def rotate_conj(q, v):
    """v (world) seen in the body frame of q (body to world)."""
    p = qmul(qmul(qconj(q), (0.0,) + tuple(v)), q)
    return p[1:]


def median(values):
    values = sorted(values)
    n = len(values)
    if not n:
        return float("nan")
    return values[n // 2] if n % 2 else 0.5 * (values[n // 2 - 1] + values[n // 2])


def shares(errors, sigmas):
    """Within 1 and 2 sigma, median sigma / median error, share of pi."""
    n = len(errors)
    if not n:
        return {}
    m_err = median(errors)
    return {
        "within_1sigma": sum(e <= s for e, s in zip(errors, sigmas)) / n,
        "within_2sigma": sum(e <= 2 * s for e, s in zip(errors, sigmas)) / n,
        "sigma_over_error": median(sigmas) / m_err if m_err > 0 else float("nan"),
        "median_sigma_deg": math.degrees(median(sigmas)),
        "median_error_deg": math.degrees(m_err),
        "share_pi": sum(s >= PI_RAD for s in sigmas) / n,
    }


def scored_rows(truth, settle_s=SETTLE_S):
    moving = [r for r in truth if r[2]]
    if not moving:
        return []
    start = moving[0][0] + int(settle_s * 1e9)
    return [(t, q) for t, q, m in truth if m and q is not None and t >= start]


def latest_at(times, t):
    i = bisect.bisect_right(times, t) - 1
    return i if i >= 0 else None


def published_consistency(pose_csv, truth_csv, settle_s=SETTLE_S, keep_pairs=False):
    """{"heading": shares, "tilt": shares, "rows": n} of the published uncertainties;
    with `keep_pairs` also "pairs": {"heading": (errors, sigmas), "tilt": (...)}
    for pooling trials (see pooled())."""
    times, poses = read_poses(pose_csv)
    he, hs, te, ts = [], [], [], []
    for t, q in scored_rows(read_truth(truth_csv), settle_s):
        i = latest_at(times, t)
        if i is None:
            continue
        estimate, heading_sigma, tilt_sigma = poses[i]
        heading, tilt = heading_tilt_error(estimate, q)
        he.append(heading)
        hs.append(heading_sigma)
        if tilt_sigma is not None:
            te.append(tilt)
            ts.append(tilt_sigma)
    out = {"rows": len(he), "heading": shares(he, hs), "tilt": shares(te, ts)}
    if keep_pairs:
        out["pairs"] = {"heading": (he, hs), "tilt": (te, ts)}
    return out


def pooled(results, group):
    """The shares over the rows of all `results` (of published_consistency
    with keep_pairs) together."""
    errors, sigmas = [], []
    for r in results:
        e, s = r["pairs"][group]
        errors += e
        sigmas += s
    return shares(errors, sigmas)


def filter_consistency(debug_csv, truth_csv, settle_s=SETTLE_S):
    """NEES of the attitude and the heading shares by the filter's covariance."""
    times, states = read_states(debug_csv)
    nees, he, hs = [], [], []
    for t, q in scored_rows(read_truth(truth_csv), settle_s):
        i = latest_at(times, t)
        if i is None:
            continue
        estimate, p = states[i]
        p_inv = inverse3(p)
        if p_inv is None:
            continue
        # The error as a body-frame rotation: q_true = q_est * exp(e).
        d = qmul(qconj(estimate), q)
        if d[0] < 0:
            d = tuple(-c for c in d)
        e = [2.0 * c for c in d[1:]]
        nees.append(sum(e[r] * p_inv[r][c] * e[c] for r in range(3) for c in range(3)))
        up = rotate_conj(estimate, (0.0, 0.0, 1.0))
        var_h = sum(up[r] * p[r][c] * up[c] for r in range(3) for c in range(3))
        he.append(abs(sum(u * x for u, x in zip(up, e))))
        hs.append(math.sqrt(max(var_h, 0.0)))
    n = len(nees)
    out = {"rows": n, "heading": shares(he, hs)}
    if n:
        out["nees_mean"] = sum(nees) / n
        out["nees_median"] = median(nees)
        out["nees_within_95"] = sum(x <= CHI2_3_95 for x in nees) / n
    return out
