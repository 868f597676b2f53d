"""Keelmark: orientation estimation from gyroscope, accelerometer and
magnetometer samples.

    import keelmark
    result = keelmark.estimate(gyr, acc, mag, rate=100.0, field=(45.0, 1.0, 0.0))
    result.quaternions        # N x 4, x, y, z, w (body to east-north-up)
    result.heading_error_rad  # N, one-sigma heading uncertainty

Conventions (those of the C++ interface): times in nanoseconds of one
clock; the world frame is east-north-up; quaternions are stored x, y, z, w
(scalar last) and rotate body coordinates into world coordinates;
xyzw_to_wxyz and wxyz_to_xyzw convert to and from the scalar-first order.
Units are rad/s, m/s^2 and microtesla. Sample values reach the library as
float32, the precision of its sensor samples.

Modules: keelmark.broad reads and scores recordings of the sensor-log
format with ground truth; keelmark.fleet evaluates many of them on a Dask
cluster.
"""
from typing import NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _keelmark
from ._keelmark import Calibration, Pose, Sensor, __version__, preset_names

__all__ = [
    "Calibration", "Estimate", "Pose", "Sensor", "Session", "__version__", "configuration_bytes",
    "estimate", "metadata_bytes", "preset_configuration", "preset_names", "wxyz_to_xyzw",
    "xyzw_to_wxyz",
]

Message = Union[bytes, bytearray, memoryview, str, object]
Field = Tuple[float, float, float]


def preset_configuration(name: str) -> bytes:
    """The InertialEstimatorConfiguration message bytes of a preset (see
    preset_names()); ValueError for an unknown name."""
    return _keelmark.preset_configuration(name)


def _message_bytes(value: Message, type_name: str, module: str, what: str) -> bytes:
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, str):
        try:
            from google.protobuf import text_format
            import importlib
            schema = importlib.import_module("keelmark.proto." + module)
        except ImportError as e:
            raise ValueError("%s: a text %s needs the protobuf package and keelmark.proto (%s)"
                             % (what, type_name, e)) from None
        message = getattr(schema, type_name)()
        try:
            text_format.Parse(value, message)
        except text_format.ParseError as e:
            raise ValueError("%s: not a text %s: %s" % (what, type_name, e)) from None
        return message.SerializeToString()
    serialize = getattr(value, "SerializeToString", None)
    if callable(serialize):
        return serialize()
    raise TypeError("%s: expected message bytes, text format (str) or a protobuf message, got %s"
                    % (what, type(value).__name__))


def configuration_bytes(config: Message) -> bytes:
    """InertialEstimatorConfiguration bytes from bytes, text format (str,
    through the schemas in keelmark.proto) or a protobuf message."""
    return _message_bytes(config, "InertialEstimatorConfiguration", "estimator_configuration_pb2",
                          "config")


def metadata_bytes(metadata: Message) -> bytes:
    """InertialTraceMetadata bytes from bytes, text format or a message."""
    return _message_bytes(metadata, "InertialTraceMetadata", "trace_metadata_pb2", "metadata")


def _field(field: Optional[Sequence[float]]) -> Optional[Field]:
    if field is None:
        return None
    try:
        values = tuple(float(v) for v in field)
    except (TypeError, ValueError):
        values = ()
    if len(values) != 3:
        raise ValueError("field: expected (strength uT, dip rad, declination rad)")
    return values  # type: ignore[return-value]


def _session_settings(preset, config, metadata, field):
    """The native functions' first four arguments."""
    if config is not None:
        return (None, configuration_bytes(config),
                None if metadata is None else metadata_bytes(metadata), _field(field))
    if not isinstance(preset, str):
        raise TypeError("preset: expected a name (str), got %s" % type(preset).__name__)
    return (preset, None, None if metadata is None else metadata_bytes(metadata), _field(field))


def xyzw_to_wxyz(q) -> np.ndarray:
    """Quaternions (..., 4) from scalar-last x, y, z, w to scalar-first."""
    q = np.asarray(q)
    if q.shape[-1:] != (4,):
        raise ValueError("expected quaternions of shape (..., 4), got shape %s" % (q.shape,))
    return q[..., [3, 0, 1, 2]]


def wxyz_to_xyzw(q) -> np.ndarray:
    """Quaternions (..., 4) from scalar-first w, x, y, z to scalar-last."""
    q = np.asarray(q)
    if q.shape[-1:] != (4,):
        raise ValueError("expected quaternions of shape (..., 4), got shape %s" % (q.shape,))
    return q[..., [1, 2, 3, 0]]


def _vectors(name: str, values, rows: Optional[int]) -> np.ndarray:
    """`values` as a C-contiguous float32 array (N, 3) after the checks of
    its shape and type; the native loop checks that the values are finite."""
    try:
        a = np.asarray(values)
    except ValueError as e:  # ragged nested lists
        raise ValueError("%s: not an array of shape (N, 3): %s" % (name, e)) from None
    if a.ndim != 2 or a.shape[1] != 3:
        raise ValueError("%s: expected an array of shape (N, 3), got shape %s" % (name, a.shape))
    if a.dtype.kind not in "biuf":
        raise ValueError("%s: expected real numbers, got dtype %s" % (name, a.dtype))
    if rows is not None and a.shape[0] != rows:
        raise ValueError("%s: %d rows, but gyr has %d" % (name, a.shape[0], rows))
    with np.errstate(over="ignore", invalid="ignore"):
        return np.ascontiguousarray(a, dtype=np.float32)


def _timestamps(n: int, rate, timestamps_ns) -> Optional[np.ndarray]:
    """The rows' times as int64 (None: the native loop computes them from
    the rate) after the checks of their shape and type; the native loop
    checks that they increase."""
    if (rate is None) == (timestamps_ns is None):
        raise ValueError("give either rate (Hz) or timestamps_ns, not both or neither")
    if rate is not None:
        rate = float(rate)
        if not np.isfinite(rate) or rate <= 0:
            raise ValueError("rate: expected a positive number of samples per second, got %r"
                             % rate)
        return None
    t = np.asarray(timestamps_ns)
    if t.ndim != 1 or t.shape[0] != n:
        raise ValueError("timestamps_ns: expected %d values (one per row), got shape %s"
                         % (n, t.shape))
    if t.dtype.kind not in "iu":
        raise ValueError("timestamps_ns: expected integer nanoseconds, got dtype %s" % t.dtype)
    return np.ascontiguousarray(t, dtype=np.int64)


def _bad_row(i: int, arrays, t: Optional[np.ndarray]) -> ValueError:
    """The error for row i, which the native loop found not finite (as
    float32) in one of `arrays` ((name, given, converted) each) or out of
    time order."""
    for name, given, converted in arrays:
        if not np.isfinite(converted[i]).all():
            return ValueError("%s: row %d is not finite as float32: %s"
                              % (name, i, np.asarray(given)[i]))
    if t is None:
        return ValueError("rate: rows %d and %d fall on the same nanosecond" % (i - 1, i))
    return ValueError("timestamps_ns: not increasing at row %d (%d after %d)" % (i, t[i], t[i - 1]))


class Estimate(NamedTuple):
    """The result of estimate(), one row per input row."""
    #: N x 4 attitude quaternions x, y, z, w (body to east-north-up); NaN
    #: before the first pose.
    quaternions: np.ndarray
    #: N one-sigma heading uncertainties, radians (pi before the heading is
    #: known, NaN before the first pose).
    heading_error_rad: np.ndarray
    #: N times of the poses in the rows (-1 before the first pose).
    pose_timestamps_ns: np.ndarray


def estimate(gyr, acc, mag=None, *, rate: Optional[float] = None, timestamps_ns=None,
             start_ns: int = 0, preset: str = "nine-axis", config: Optional[Message] = None,
             metadata: Optional[Message] = None,
             field: Optional[Sequence[float]] = None) -> Estimate:
    """Estimates the attitude for every row of synchronous samples.

    gyr (rad/s), acc (m/s^2, gravity included) and mag (uT, optional) are
    arrays of shape (N, 3) in the sensor frame. Row i is taken at
    timestamps_ns[i] (strictly increasing integers), or at
    start_ns + round(i * 1e9 / rate). The session is made from `config`
    (InertialEstimatorConfiguration bytes, text or message) or else the
    named `preset`; `metadata` (InertialTraceMetadata) and `field`
    (strength uT, dip rad positive down, declination rad east) describe the
    place; without them built-in values apply.

    Each row's samples are pushed gyroscope, accelerometer, magnetometer,
    exactly as a keelmark::Session would receive them, and row i of the
    result is the session's latest pose after them. The work runs in C++
    without the GIL. Bad arrays (shape, dtype, non-finite values, times
    out of order) raise ValueError naming the argument and row.
    """
    settings = _session_settings(preset, config, metadata, field)
    g = _vectors("gyr", gyr, None)
    n = g.shape[0]
    a = _vectors("acc", acc, n)
    m = None if mag is None else _vectors("mag", mag, n)
    t = _timestamps(n, rate, timestamps_ns)
    q, heading, pose_t, bad = _keelmark.estimate_aligned(
        *settings, g, a, m, t, 0.0 if rate is None else float(rate), int(start_ns))
    if bad >= 0:
        vectors = [("gyr", gyr, g), ("acc", acc, a)] + ([] if m is None else [("mag", mag, m)])
        raise _bad_row(bad, vectors, t)
    return Estimate(q, heading, pose_t)


class Session(_keelmark.Session):
    """A streaming estimator, as keelmark::Session in C++.

        session = keelmark.Session("nine-axis", field=(45.0, 1.0, 0.0))
        session.on_pose(lambda pose: print(pose.attitude))
        session.push(keelmark.Sensor.GYROSCOPE, t_ns, (wx, wy, wz))
        pose = session.latest_pose()   # None before the first one

    Configuration, metadata and field as for estimate(). Before the first
    sample: set_magnetic_field(strength_ut, dip_rad, declination_rad),
    configure_metadata(bytes), and the callbacks on_pose(f(Pose)),
    on_calibration(f(Calibration)), on_reinitialization(f(timestamp_ns))
    (None removes one); later calls raise RuntimeError. push(sensor,
    timestamp_ns, values, *, calibrated=True, bias=None, accuracy=3)
    returns False for a sensor the session does not take; callbacks run
    inside it, and an exception a callback raises comes out of push.
    Samples of each sensor must come in time order. pose_count counts the
    poses published so far. Not thread-safe: use one session from one
    thread.
    """

    def __init__(self, preset: str = "nine-axis", *, config: Optional[Message] = None,
                 metadata: Optional[Message] = None, field: Optional[Sequence[float]] = None):
        super().__init__(*_session_settings(preset, config, metadata, field))
