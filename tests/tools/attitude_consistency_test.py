"""Scores of scripts/attitude_consistency.py on small hand-made files whose
errors and uncertainties are known."""
import math
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ["KEELMARK_SOURCE_DIR"], "scripts"))
import attitude_consistency as ac  # noqa: E402

NS = 1_000_000_000


def about(axis, angle):
    s = math.sin(angle / 2)
    return (math.cos(angle / 2),) + tuple(s * a for a in axis)


class AttitudeConsistencyTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="attitude_consistency_test.")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, name, lines):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as fh:
            fh.write("\n".join(lines) + "\n")
        return path

    def test_published_shares_count_rows_from_the_settling_time(self):
        truth_q = about((1, 0, 0), 0.3)  # tilted: the heading error is still about up
        # Truth at 0..29 s, moving from 5 s; scored from 15 s: rows 15..29,
        # with one NaN row that does not count.
        truth = ["timestamp_ns,qw,qx,qy,qz,moving"]
        for i in range(30):
            q = ("nan",) * 4 if i == 20 else truth_q
            truth.append("%d,%s,%s,%s,%s,%d" % ((i * NS,) + tuple(q) + (int(i >= 5),)))
        # Heading errors 0.01 rad; sigma 0.02 (within 1) to row 20, 0.005
        # (within 2) on 21-24, 0.004 (outside) on 25-28, pi on 29.
        poses = ["timestamp_ns,qx,qy,qz,qw,vx,vy,vz,px,py,pz,heading_error_rad,tilt_error_rad"]
        for i in range(30):
            q = ac.qmul(about((0, 0, 1), 0.01), truth_q)
            sigma = 0.02 if i < 21 else 0.005 if i < 25 else 0.004 if i < 29 else math.pi
            poses.append("%d,%r,%r,%r,%r,0,0,0,0,0,0,%r,0.1"
                         % (i * NS, q[1], q[2], q[3], q[0], sigma))
        s = ac.published_consistency(self.write("p.csv", poses), self.write("t.csv", truth))
        self.assertEqual(s["rows"], 14)  # 15..29 but 20
        h = s["heading"]
        self.assertAlmostEqual(h["median_error_deg"], math.degrees(0.01), places=6)
        self.assertAlmostEqual(h["within_1sigma"], 6 / 14)
        self.assertAlmostEqual(h["within_2sigma"], 10 / 14)
        self.assertAlmostEqual(h["share_pi"], 1 / 14)
        self.assertAlmostEqual(h["sigma_over_error"], 0.5)  # median sigma 0.005
        self.assertEqual(s["tilt"]["within_1sigma"], 1.0)  # no tilt error

    def test_nees_of_a_body_frame_error(self):
        estimate = about((0, 1, 0), 0.5)
        # q_true = q_est * exp(e), e = (0.01, 0, 0.02) in the body frame.
        e = (0.01, 0.0, 0.02)
        angle = math.sqrt(sum(x * x for x in e))
        truth_q = ac.qmul(estimate, about(tuple(x / angle for x in e), angle))
        truth = ["timestamp_ns,qw,qx,qy,qz,moving"]
        debug = ["timestamp_ns,name,values"]
        for i in range(20):
            truth.append("%d,%r,%r,%r,%r,1" % ((i * NS,) + truth_q))
            state = [0.0] * 17
            state[6:10] = [estimate[1], estimate[2], estimate[3], estimate[0]]
            debug.append("%d,state,%s" % (i * NS, ",".join(repr(v) for v in state)))
            # Variances 1e-4 and 4e-4 (x, z), y 1: NEES = 1 + 1.
            debug.append("%d,attitude_covariance,1e-4,0,0,0,1,0,0,0,4e-4" % (i * NS))
        s = ac.filter_consistency(self.write("d.csv", debug), self.write("t.csv", truth))
        self.assertEqual(s["rows"], 10)
        self.assertAlmostEqual(s["nees_mean"], 2.0, places=3)
        self.assertEqual(s["nees_within_95"], 1.0)
        # The body's vertical of a turn about y: the heading error mixes x and z.
        up = ac.rotate_conj(estimate, (0, 0, 1))
        self.assertAlmostEqual(up[0], -math.sin(0.5), places=9)


if __name__ == "__main__":
    unittest.main()
