"""python3 -m vorn, and the README's example."""
from __future__ import annotations

import re
import subprocess

import pytest

from conftest import PYTHON, REPOSITORY, VORNSIM, client_environment, run_under_sim

COSINE = ["--stream", "cosine", "--stream-amplitude", "3", "--stream-bin", "100", "--stream-slot", "2"]


def test_spectrum_finds_the_line_and_plots_it(tmp_path):
    plot = tmp_path / "spectrum.png"
    completed = run_under_sim([PYTHON, "-m", "vorn", "spectrum", "-c", "2", "--strongest", "1",
                               "--plot", str(plot)], COSINE)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout == "# bin frequency_hz amplitude\n100 48.828125 1.5\n"
    assert plot.read_bytes().startswith(b"\x89PNG")


def test_plot_without_matplotlib_says_how_to_install_it(tmp_path):
    without_matplotlib = ("import runpy, sys; sys.modules['matplotlib'] = None; "
                          "sys.argv = ['vorn', 'spectrum', '--plot', 'x.png']; "
                          "runpy.run_module('vorn', run_name='__main__')")
    completed = run_under_sim([PYTHON, "-c", without_matplotlib], COSINE)
    assert completed.returncode != 0
    assert "apt-get install python3-matplotlib" in completed.stderr
    assert not (tmp_path / "x.png").exists()


@pytest.mark.parametrize("arguments, sim_options, output", [
    (["positions", "-n", "2"], [], "# x y i0\n0.0 1.0 2.0\n32.0 33.0 34.0\n"),
    (["currents", "-n", "1"], [], "# current_a current_b current_c current_d\n24.0 25.0 26.0 27.0\n"),
    (["status"], ["--no-mailbox"], re.compile(r"mailbox: +not open\n.*login level: +view\n", re.S)),
])
def test_quick_looks(arguments, sim_options, output):
    completed = run_under_sim([PYTHON, "-m", "vorn", *arguments], sim_options)
    assert completed.returncode == 0, completed.stderr
    if isinstance(output, str):
        assert completed.stdout == output
    else:
        assert output.search(completed.stdout)


def test_failure_is_one_line_with_the_system_text():
    completed = run_under_sim([PYTHON, "-m", "vorn", "positions"], ["--no-sample-stream"])
    assert completed.returncode == 1 and completed.stdout == ""
    assert ("vorn: positions: [Errno 9] reading positions failed: Bad file descriptor"
            in completed.stderr)
    assert "Traceback" not in completed.stderr


def test_readme_example_runs_as_written():
    readme = (REPOSITORY / "README.md").read_text()
    example = re.search(r"\n    (PYTHONPATH=build/python build/bin/vornsim .*?\n    EOF)\n", readme, re.S)
    assert example, "the README's Python example is missing"
    if VORNSIM != str(REPOSITORY / "build" / "bin" / "vornsim"):
        pytest.skip("the example names build/, and this run uses another build tree")
    script = "\n".join(line[4:] for line in example.group(1).splitlines())
    completed = subprocess.run(["bash", "-c", script], cwd=REPOSITORY, capture_output=True,
                               text=True, timeout=120, env=client_environment(VORN_LIBRARY=None))
    assert completed.returncode == 0, completed.stderr
    assert "vorn_if lib loaded" not in completed.stdout
