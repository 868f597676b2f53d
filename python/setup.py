"""Builds the keelmark package: CMake builds the extension module and
libkeelmark from the repository around this folder, and both are copied
into the package together with the Python modules of the message schemas.

KEELMARK_BUILD_DIR=DIR reuses an existing CMake build tree of the
repository (only the module's target is built there); otherwise a Release
tree without tests, benchmarks and tools is made in setuptools' build
folder. CMAKE_BUILD_PARALLEL_LEVEL sets the build jobs (default 4).
"""
import os
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as fh:
        match = re.search(r"project\(keelmark\s+VERSION\s+([0-9.]+)", fh.read())
    if match is None:
        raise RuntimeError("no project version in %s/CMakeLists.txt" % ROOT)
    return match.group(1)


def write_schema_modules(dest):
    """The schemas' Python modules as the sub-package keelmark.proto;
    skipped without protoc."""
    protoc = shutil.which("protoc")
    if protoc is None:
        print("keelmark: no protoc, text configurations will not be available", file=sys.stderr)
        return
    sys.path.insert(0, HERE)
    import schema_modules
    schema_modules.write_schema_modules(protoc, os.path.join(ROOT, "motion", "proto"), dest)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        reuse = os.environ.get("KEELMARK_BUILD_DIR")
        if reuse:
            build_dir = os.path.abspath(reuse)
            args = None  # a tree that builds the module already is left as configured
            if not os.path.isfile(os.path.join(build_dir, "python", "package_files.txt")):
                args = ["-DKEELMARK_BUILD_PYTHON=ON"]
                if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
                    args += ["-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                             "-DPython_EXECUTABLE=" + sys.executable]
        else:
            build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
            args = ["-DCMAKE_BUILD_TYPE=Release", "-DKEELMARK_BUILD_PYTHON=ON",
                    "-DKEELMARK_BUILD_TESTS=OFF", "-DKEELMARK_BUILD_BENCH=OFF",
                    "-DKEELMARK_BUILD_TOOLS=OFF", "-DPython_EXECUTABLE=" + sys.executable]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        if args is not None:
            subprocess.run(["cmake", "-S", ROOT, "-B", build_dir] + args, check=True,
                           stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "-j", jobs, "--target", "keelmark_python"],
                       check=True)
        with open(os.path.join(build_dir, "python", "package_files.txt")) as fh:
            module, library = fh.read().split()
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        if not module.endswith(suffix):
            raise RuntimeError("%s was built for another Python than %s (expected the suffix %s)"
                               % (module, sys.executable, suffix))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(module, target)
        shutil.copyfile(library, os.path.join(os.path.dirname(target), os.path.basename(library)))
        write_schema_modules(os.path.dirname(target))


setup(
    version=project_version(),
    ext_modules=[Extension("keelmark._keelmark", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
