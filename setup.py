"""setuptools glue for the wheel: the module is built and installed by CMake.

The version is the project's, from CMakeLists.txt. The build uses the interpreter that runs
this script, so the wheel fits the Python that builds it. CMAKE_ARGS (split on spaces) adds
options to the configure step, e.g. a compiler launcher.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# The CMake target of the extension module; building only it keeps the programs and tests
# out of the wheel's build.
MODULE_TARGET = "pkgpeek_python"
# Where the staged install puts the package, relative to its prefix.
STAGED_PACKAGES = "site-packages"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"^project\(pkgpeek VERSION ([0-9.]+)", text, re.MULTILINE)
    if match is None:
        raise RuntimeError("no project version in CMakeLists.txt")
    return match.group(1)


class CMakeBuild(build_ext):
    """Configures, builds and installs the "python" component into the wheel's tree."""

    def build_extension(self, ext):
        temp = pathlib.Path(self.build_temp).resolve()
        build_dir = temp / "cmake"
        stage = temp / "stage"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPKGPEEK_BUILD_PYTHON=ON",
            "-DPKGPEEK_BUILD_TESTS=OFF",
            "-DPKGPEEK_REPRODUCIBLE=ON",
            f"-DPKGPEEK_PYTHON_INSTALL_DIR={STAGED_PACKAGES}",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ] + os.environ.get("CMAKE_ARGS", "").split()
        subprocess.run(configure, check=True)
        jobs = str(self.parallel or os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", MODULE_TARGET,
                        "-j", jobs], check=True)
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run(["cmake", "--install", str(build_dir), "--component", "python",
                        "--prefix", str(stage)], check=True)
        staged = stage / STAGED_PACKAGES
        if not (staged / "pkgpeek").is_dir():
            raise RuntimeError(f"the CMake install put no package pkgpeek into {staged}")
        shutil.copytree(staged, self.build_lib, dirs_exist_ok=True)


setup(
    version=project_version(),
    # One stand-in extension, so that the wheel is tagged for this platform and Python; CMake
    # builds the real one.
    ext_modules=[Extension("pkgpeek._cmake", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    packages=[],
    zip_safe=False,
)
