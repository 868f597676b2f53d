"""Every script and tool answers --version and -h/--help with exit status 0,
before it installs, builds or reads anything.

Binaries and folders come from the environment: KEELMARK_SOURCE_DIR and
KEELMARK_TOOLS_DIR (the build's tools/ folder).
"""
import os
import re
import subprocess
import unittest

SOURCE = os.environ["KEELMARK_SOURCE_DIR"]
TOOLS = os.environ["KEELMARK_TOOLS_DIR"]
SCRIPTS = ["demo", "test", "setup", "plot-debug", "check-embedding", "check-python", "package", "soak",
           "stress-start-stop", "update-text-presets", "evaluate-broad", "tune-broad",
           "simulate-symptoms"]
TOOL_NAMES = ["keelmark-replay", "keelmark-simulate", "keelmark-config", "keelmark-device"]


def run(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60)


class ScriptFlagsTest(unittest.TestCase):
    def commands(self):
        for name in SCRIPTS:
            yield "scripts/" + name, os.path.join(SOURCE, "scripts", name)
        for name in TOOL_NAMES:
            path = os.path.join(TOOLS, name)
            if os.path.exists(path):
                yield name, path

    def test_version(self):
        for name, path in self.commands():
            with self.subTest(name):
                r = run(path, "--version")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, "^" + re.escape(name) + r" \d+\.\d+\.\d+\n$")

    def test_help(self):
        for name, path in self.commands():
            for flag in ("-h", "--help"):
                with self.subTest(name=name, flag=flag):
                    r = run(path, flag)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertGreater(len(r.stdout.splitlines()), 1, r.stdout)
                    self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    unittest.main()
