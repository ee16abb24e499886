"""Finding and loading the library, once per process, with its load line kept off standard output."""
from __future__ import annotations

import shutil

import pytest

from conftest import PACKAGE_PARENT, REPOSITORY, client_environment, python_result, run_python


def test_import_loads_nothing_and_the_first_unit_loads_once_for_all():
    completed = run_python("""
        first, second = vorn.Unit(), vorn.Unit()
        first.sampling_frequency = 2000
        print(json.dumps([second.sampling_frequency, vorn.load_library() is first._lib]))
        """)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout == "[2000, true]\n"
    assert completed.stderr.count("vorn_if lib loaded") == 1


def test_importing_alone_loads_nothing():
    completed = run_python("print('imported')")
    assert (completed.stdout, completed.stderr) == ("imported\n", "")


def package_copy_without_build_tree(directory):
    shutil.copytree(REPOSITORY / "python" / "vorn", directory / "python" / "vorn",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return str(directory / "python")


@pytest.mark.parametrize("where, explicit, environment, named", [
    ("nowhere", "'/nonexistent/libvorn_if.so'", {}, "/nonexistent/libvorn_if.so (given path)"),
    ("nowhere", "None", {"VORN_LIBRARY": "/nonexistent/lib.so"}, "/nonexistent/lib.so (VORN_LIBRARY)"),
    ("copy", "None", {"VORN_LIBRARY": None}, "libvorn_if.so.1 (system search path)"),
    ("nowhere", "'libm.so.6'", {}, "libm.so.6: loaded, but it does not export getLock"),
])
def test_library_not_found_says_what_was_tried(tmp_path, where, explicit, environment, named):
    package_parent = package_copy_without_build_tree(tmp_path) if where == "copy" else PACKAGE_PARENT
    result = python_result(f"""
        try:
            vorn.Unit({explicit})
        except vorn.LibraryNotFoundError as error:
            print(json.dumps([error.tried, str(error)]))
        """, environment=client_environment(PYTHONPATH=package_parent, **environment))
    tried, message = result
    assert len(tried) == 1 and tried[0].startswith(named)
    assert named in message and "VORN_LIBRARY" in message


@pytest.mark.parametrize("package_parent", [str(REPOSITORY / "python"), PACKAGE_PARENT])
def test_found_in_the_build_tree_without_being_told(package_parent):
    result = python_result("""
        unit = vorn.Unit()
        print(json.dumps([vorn.load_library().path, unit.level.name]))
        """, environment=client_environment(PYTHONPATH=package_parent, VORN_LIBRARY=None))
    assert result[0].endswith("/bin/libvorn_if.so") and result[1] == "VIEW"


def test_a_second_library_cannot_be_loaded_beside_the_first(tmp_path):
    result = python_result(f"""
        vorn.Unit()
        try:
            vorn.Unit({str(tmp_path / "other.so")!r})
        except ValueError as error:
            print(json.dumps(str(error)))
        """)
    assert "already loaded" in result
