"""Builds the three extension modules with the project's CMake and installs each as the
`__init__` of its package, beside its stub (`__init__.pyi`) and `py.typed`.

CORVALENT_BUILD_DIR names an existing CMake build folder whose modules are reused (they are
brought up to date with `cmake --build`); without it a Release build is configured in
build/python-package. CMAKE_BUILD_PARALLEL_LEVEL sets the number of build jobs."""
import os
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

# The package, the CMake target and the module's file name in the build's python folder.
MODULES = [("corvalent", "corvalent_python"), ("pradwick", "pradwick"), ("jessamor", "jessamor")]
SOURCE = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extensions(self):
        build_dir = os.environ.get("CORVALENT_BUILD_DIR")
        if not build_dir:
            build_dir = os.path.join(SOURCE, "build", "python-package")
            configure = ["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                         "-DCORVALENT_TESTS=OFF", "-DPython_EXECUTABLE=" + sys.executable]
            if shutil.which("ccache"):
                configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
            subprocess.run(configure, check=True)
        build = ["cmake", "--build", build_dir, "--target"] + [target for _, target in MODULES]
        subprocess.run(build, check=True)
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        for ext in self.extensions:
            built = os.path.join(build_dir, "python", ext.name.split(".")[0] + suffix)
            if not os.path.exists(built):
                raise RuntimeError(f"{built}: not built (does the build use this Python, {sys.executable}?)")
            target = self.get_ext_fullpath(ext.name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(built, target)


# setuptools' own work (the staged package, the wheel's tree, the metadata) goes into the
# build folder in use, not beside the sources.
WORK = os.path.join(os.path.abspath(os.environ.get("CORVALENT_BUILD_DIR") or os.path.join(SOURCE, "build", "python-package")),
                    "setuptools")
os.makedirs(WORK, exist_ok=True)

# A module is its package's __init__: "import corvalent" loads the extension, and the
# package folder holds its stub and py.typed.
setup(ext_modules=[Extension(f"{name}.__init__", sources=[]) for name, _ in MODULES],
      cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": os.path.join(WORK, "build")}, "egg_info": {"egg_base": WORK},
               "bdist_wheel": {"bdist_dir": os.path.join(WORK, "bdist")}})
