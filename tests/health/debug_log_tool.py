"""Reads and writes keelmark messages with the official protobuf library.

Usage (the generated *_pb2 modules must be on PYTHONPATH):
  debug_log_tool.py parse FILE       parse FILE as a DebugLog and print it
  debug_log_tool.py metadata OUT_DIR write trace-metadata cases to OUT_DIR/<name>.bin

`parse` prints "events N", then one line per event:
  <event_type> <timestamp_ns> <payload or -> <event bytes re-encoded, hex> <event as text>
and finally "reencoded same" when the whole log re-encodes to FILE's bytes.
"""
import os
import sys

from google.protobuf import text_format

import debug_log_pb2
import sensor_calibration_pb2
import trace_metadata_pb2


def parse(path):
    with open(path, "rb") as f:
        data = f.read()
    log = debug_log_pb2.DebugLog()
    log.ParseFromString(data)
    print("events %d" % len(log.events))
    for event in log.events:
        payload = event.WhichOneof("payload") or "-"
        text = text_format.MessageToString(event, as_one_line=True)
        print("%d %d %s %s %s" % (event.header.event_type, event.header.timestamp_ns, payload,
                                  event.SerializeToString().hex(), text))
    print("reencoded %s" % ("same" if log.SerializeToString() == data else "differs"))


def calibration(sensor_type, points=0):
    c = sensor_calibration_pb2.SensorCalibration()
    c.source = 2
    c.sensor_type = sensor_type
    c.bias_x = 1.5
    c.scale_factor_x = 1.25
    c.rotation_w = 1.0
    if points:
        model = c.temperature_model
        model.temperature_sensitivity_z = 0.5
        for i in range(points):
            p = model.model_points.add()
            p.offset_y = i
            p.timestamp = 1000 + i
    return c


def metadata(out_dir):
    cases = {}

    m = trace_metadata_pb2.InertialTraceMetadata()
    m.magnetic_field.field_norm_ut = 48.5
    m.magnetic_field.inclination_rad = -0.75
    m.magnetic_field.declination_rad = 0.125
    cases["field_only"] = m.SerializeToString()

    m = trace_metadata_pb2.InertialTraceMetadata()
    m.gravity_mps2 = 9.80665
    m.sensor_calibrations.append(calibration(3, points=40))
    for t in (1, 2, 3):
        m.sensor_calibrations.append(calibration(t))
    cases["four_calibrations"] = m.SerializeToString()

    m.sensor_calibrations.append(calibration(1))
    cases["five_calibrations"] = m.SerializeToString()

    m = trace_metadata_pb2.InertialTraceMetadata()
    m.sensor_calibrations.append(calibration(3, points=41))
    cases["forty_one_points"] = m.SerializeToString()

    for name, data in cases.items():
        with open(os.path.join(out_dir, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("parse", "metadata"):
        sys.exit(__doc__)
    (parse if sys.argv[1] == "parse" else metadata)(sys.argv[2])
