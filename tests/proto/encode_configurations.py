"""Writes configuration messages encoded by the official protobuf library.

Usage: encode_configurations.py OUT_DIR  (the generated *_pb2 modules must be
on PYTHONPATH). Each case is written to OUT_DIR/<name>.bin.
"""
import os
import sys

import estimator_configuration_pb2 as pb


def varint(n):
    out = bytearray()
    n &= (1 << 64) - 1
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_bytes(tag, payload):
    return varint(tag << 3 | 2) + varint(len(payload)) + payload


def main(out_dir):
    cases = {}

    c = pb.InertialEstimatorConfiguration()
    c.inertial_navigation_filter_configuration.update_mode = 2
    cases["update_mode_only"] = c.SerializeToString()

    c = pb.InertialEstimatorConfiguration()
    overrides = c.inertial_navigation_filter_configuration.filter_parameters.calibration_state_overrides
    for t in range(4):
        e = overrides.entries.add()
        e.sensor_type = t + 1
        e.calibration_state = 1 + t % 2
    cases["four_overrides"] = c.SerializeToString()
    overrides.entries.add(sensor_type=3, calibration_state=1)
    cases["five_overrides"] = c.SerializeToString()

    c = pb.InertialEstimatorConfiguration()
    f = c.inertial_navigation_filter_configuration
    f.update_mode = 2
    f.dynamics_model_type = 3
    p = f.filter_parameters
    p.initial_state_uncertainties_parameters.attitude_z = 0.25
    p.initial_state_uncertainties_parameters.accel_bias_z = 1e-300
    p.measurement_noise_parameters.mag_stddev = 7.5
    p.attitude_estimate_initialization_parameters.timeout_ns = -5
    p.attitude_estimate_initialization_parameters.min_mag_samples = 3
    p.reinitialization_parameters.change_detection.detectors.add(
        sensor_type=2, bias_change_threshold=0.02)
    p.heading_uncertainty_model.model_type = 1
    p.heading_uncertainty_model.empirical_parameters.cal_inv_kappa_stddev = 0.5
    f.filter_flags.low_quality_magnetometer_flags.use_gain_modifier = True
    f.filter_flags.low_quality_magnetometer_flags.model_type = 1
    c.synchronizer_configuration.timestamp_origin = 1
    c.insitu_calibration.magnetometer_algorithm = 3
    c.session_configuration.pose_buffer.max_time_period_nanos = 5_000_000_000
    c.session_configuration.health_logging.enable_health_logging = True
    c.session_configuration.health_logging.debug_log_buffer_size = 4096
    c.measurement_delay.use_time_delay_buffer = True
    c.measurement_delay.buffer_time_delay_ns = 20_000_000
    full = c.SerializeToString()
    cases["full"] = full

    # Unknown tags at the root and inside a nested message must be skipped.
    flags = pb.FilterFlags()
    flags.accel_flags.use_accel_verifier = True
    flags_bytes = flags.SerializeToString() + varint(111 << 3) + varint(1)
    filt = pb.InertialNavigationFilterConfiguration(update_mode=2).SerializeToString()
    filt += field_bytes(7, flags_bytes) + field_bytes(200, b"ignored bytes")
    root = field_bytes(1, filt) + varint(9 << 3 | 5) + b"\x00\x00\x80\x3f"
    cases["unknown_tags"] = root

    for name, data in cases.items():
        with open(os.path.join(out_dir, name + ".bin"), "wb") as fh:
            fh.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
