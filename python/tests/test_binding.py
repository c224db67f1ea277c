"""The binding against the C header: every export prototyped with the header's arity, the
status table the header's, and the search for the library in its order."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import NamedTuple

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


class Library(NamedTuple):
    """One library the package loads, and how a child interpreter is asked for it."""

    module: str  # imported by the child, which prints its loaded_from
    variable: str
    soname: str
    mapped_as: str  # the start of its file name in this process's map


CORE = Library("kzmem32", "KZMEM32_LIBRARY", "libkzmem32.so.2", "libkzmem32.so")
STREAM = Library("kzmem32.stream", "KZMEM32_STREAM_LIBRARY", "libkzmem32-stream.so.1",
                 "libkzmem32-stream.so")
try:
    import kzmem32.stream  # noqa: F401 - only to know whether the stream library is here
    LOADED = (CORE, STREAM)
except ImportError:  # not built: its cases are skipped
    LOADED = (CORE,)


class LibrarySearch(unittest.TestCase):
    """Runs a fresh interpreter on a copy of the package, so each search starts from nothing.
    Each case runs for the core and for the stream library: they share one search."""

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        package = os.path.dirname(os.path.abspath(kzmem32.__file__))
        self.package = os.path.join(self.root, "kzmem32")
        shutil.copytree(package, self.package,
                        ignore=shutil.ignore_patterns("*.so*", "__pycache__", "_installed.py"))

    def skip_unless_loaded(self, library):
        if library not in LOADED:
            self.skipTest("libkzmem32-stream not built")

    def run_import(self, library, value, *, others_set=True):
        """Imports library.module with its variable set to value (unset for None). Unless
        others_set is False, every other library's variable names the one this process
        loaded, so that only one search is under test."""
        environment = dict(os.environ, PYTHONPATH=self.root, PYTHONDONTWRITEBYTECODE="1")
        environment.pop("LD_LIBRARY_PATH", None)
        for other in LOADED:
            environment.pop(other.variable, None)
            if others_set:
                environment[other.variable] = loaded_library_path(other.mapped_as)
        if value is None:
            environment.pop(library.variable, None)
        else:
            environment[library.variable] = value
        script = "import %s as m; print(m.loaded_from)" % library.module
        return subprocess.run([sys.executable, "-c", script],
                              env=environment, capture_output=True, text=True, cwd=self.root)

    def test_the_environment_variable_comes_first(self):
        for library in (CORE, STREAM):
            with self.subTest(library=library.module):
                self.skip_unless_loaded(library)
                result = self.run_import(library, loaded_library_path(library.mapped_as))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(library.variable + "="), result.stdout)

    def test_next_to_the_package_when_the_variable_points_nowhere(self):
        for library in (CORE, STREAM):
            with self.subTest(library=library.module):
                self.skip_unless_loaded(library)
                os.symlink(loaded_library_path(library.mapped_as),
                           os.path.join(self.package, library.soname))
                result = self.run_import(library,
                                         os.path.join(self.root, "missing", library.soname))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith("next to the package"), result.stdout)

    def test_where_the_install_recorded_the_library(self):
        # As cmake --install lays it out: the package under lib/python3.N/...,
        # the libraries in lib/, and the package's record of the way between;
        # no variable set for either library.
        libdir = os.path.join(self.root, "lib")
        os.mkdir(libdir)
        for library in LOADED:
            os.symlink(loaded_library_path(library.mapped_as),
                       os.path.join(libdir, library.soname))
        with open(os.path.join(self.package, "_installed.py"), "w") as record:
            record.write('LIBRARY_DIR = "../lib"\n')
        for library in (CORE, STREAM):
            with self.subTest(library=library.module):
                self.skip_unless_loaded(library)
                result = self.run_import(library, None, others_set=False)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.strip(), "installed with the package: "
                                 + os.path.join(libdir, library.soname))

    def test_the_failure_lists_every_place_tried(self):
        for library in (CORE, STREAM):
            with self.subTest(library=library.module):
                self.skip_unless_loaded(library)
                missing = os.path.join(self.root, "missing", library.soname)
                result = self.run_import(library, missing)
                if result.returncode == 0:
                    self.skipTest("a %s is installed on this system: %s"
                                  % (library.soname, result.stdout.strip()))
                self.assertIn("ImportError", result.stderr)
                link_name = library.soname[:library.soname.index(".so")] + ".so"
                for place in ("%s=%s" % (library.variable, missing),
                              os.path.join(self.package, library.soname),
                              os.path.join(self.package, link_name),
                              "system search path: " + library.soname,
                              "Set %s to the full path of %s" % (library.variable,
                                                                 library.soname)):
                    self.assertIn(place, result.stderr)


if __name__ == "__main__":
    unittest.main()
