"""The binding against the C header: every export prototyped with the header's arity, the
status table the header's, and the search for the library in its order."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import kzmem32
from .support import CMAKE_LISTS, EXPORTS, HEADER, PYPROJECT, loaded_library_path


def header_text():
    with open(HEADER) as header:
        return header.read()


@unittest.skipUnless(os.path.exists(HEADER), "the header is not here")
class PrototypesMatchTheHeader(unittest.TestCase):
    @unittest.skipUnless(os.path.exists(EXPORTS), "the project's export list is not here")
    def test_every_export_is_prototyped_with_the_headers_parameter_count(self):
        with open(EXPORTS) as exports:
            names = re.findall(r"^\s+(\w+)\s+@\d+", exports.read(), re.M)
        self.assertEqual(len(names), 48)
        self.assertEqual(sorted(names), sorted(kzmem32.PROTOTYPES))
        # "KZ_API <type> <name>(<parameters>);" across line breaks.
        declared = dict(re.findall(r"KZ_API\s+[\w\s\*]+?\b(\w+)\(([^)]*)\)\s*;", header_text()))
        for name in names:
            with self.subTest(name=name):
                parameters = [p for p in declared[name].split(",") if p.strip() not in ("", "void")]
                self.assertEqual(len(kzmem32.PROTOTYPES[name]), len(parameters))
                self.assertIsNotNone(getattr(kzmem32.lib, name).restype)

    def test_the_status_table_is_the_headers(self):
        rows = re.findall(r'X\((\w+),\s*(\d+),\s*"([^"]*)"\)', header_text())
        self.assertEqual([(int(code), name, meaning) for name, code, meaning in rows],
                         list(kzmem32.STATUS_MAP))


class ThePackagesNames(unittest.TestCase):
    def test_every_status_is_a_constant_of_the_package(self):
        for code, name, _ in kzmem32.STATUS_MAP:
            with self.subTest(name=name):
                self.assertEqual(getattr(kzmem32, name), code)
                self.assertIn(name, kzmem32.__all__)

    def test_everything_in_all_exists(self):
        for name in kzmem32.__all__:
            with self.subTest(name=name):
                self.assertTrue(hasattr(kzmem32, name))

    @unittest.skipUnless(os.path.exists(CMAKE_LISTS) and os.path.exists(PYPROJECT),
                         "the project's build files are not here")
    def test_the_version_is_the_projects(self):
        with open(CMAKE_LISTS) as cmake, open(PYPROJECT) as pyproject:
            project = re.search(r"project\(kzmem32 VERSION ([\d.]+)", cmake.read()).group(1)
            package = re.search(r'^version = "([^"]+)"', pyproject.read(), re.M).group(1)
        self.assertEqual(package, project)
        self.assertEqual(kzmem32.__version__, project)


class LibrarySearch(unittest.TestCase):
    """Runs a fresh interpreter on a copy of the package, so each search starts from nothing."""

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        package = os.path.dirname(os.path.abspath(kzmem32.__file__))
        self.package = os.path.join(self.root, "kzmem32")
        shutil.copytree(package, self.package,
                        ignore=shutil.ignore_patterns("*.so*", "__pycache__"))

    def run_import(self, library):
        environment = dict(os.environ, PYTHONPATH=self.root, PYTHONDONTWRITEBYTECODE="1")
        environment.pop("LD_LIBRARY_PATH", None)
        if library is None:
            environment.pop("KZMEM32_LIBRARY", None)
        else:
            environment["KZMEM32_LIBRARY"] = library
        return subprocess.run([sys.executable, "-c", "import kzmem32; print(kzmem32.loaded_from)"],
                              env=environment, capture_output=True, text=True, cwd=self.root)

    def test_the_environment_variable_comes_first(self):
        result = self.run_import(loaded_library_path())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("KZMEM32_LIBRARY="), result.stdout)

    def test_next_to_the_package_when_the_variable_points_nowhere(self):
        os.symlink(loaded_library_path(),
                   os.path.join(self.package, "libkzmem32.so.2"))
        result = self.run_import(os.path.join(self.root, "missing", "libkzmem32.so.2"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("next to the package"), result.stdout)

    def test_where_the_install_recorded_the_library(self):
        # As cmake --install lays it out: the package under lib/python3.N/...,
        # the library in lib/, and the package's record of the way between.
        libdir = os.path.join(self.root, "lib")
        os.mkdir(libdir)
        os.symlink(loaded_library_path(), os.path.join(libdir, "libkzmem32.so.2"))
        with open(os.path.join(self.package, "_installed.py"), "w") as record:
            record.write('LIBRARY_DIR = "../lib"\n')
        result = self.run_import(None)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "installed with the package: "
                         + os.path.join(libdir, "libkzmem32.so.2"))

    def test_the_failure_lists_every_place_tried(self):
        missing = os.path.join(self.root, "missing", "libkzmem32.so.2")
        result = self.run_import(missing)
        if result.returncode == 0:
            self.skipTest("a kzmem32 is installed on this system: " + result.stdout.strip())
        self.assertIn("ImportError", result.stderr)
        for place in ("KZMEM32_LIBRARY=" + missing,
                      os.path.join(self.package, "libkzmem32.so.2"),
                      os.path.join(self.package, "libkzmem32.so"),
                      "system search path: libkzmem32.so.2"):
            self.assertIn(place, result.stderr)


if __name__ == "__main__":
    unittest.main()
