"""python -m korvane runs the tool's subcommands with the tool's output and exit status."""

import re
import subprocess
import sys

import pytest

from conftest import canonical, images_of, plan_of, run_tool

# The run summary's timings differ from run to run.
TIMINGS = re.compile(r"in [0-9.]+ s, [0-9.]+ ms per")


def module(*args):
    return subprocess.run([sys.executable, "-m", "korvane", *map(str, args)], capture_output=True, text=True)


CASES = [
    [],
    ["--help"],
    ["--version"],
    ["frobnicate"],
    ["info", plan_of("pose")],
    ["info", "/no/such.plan"],
    ["detect", "--help"],
    ["detect", plan_of("detect")],
    ["detect", plan_of("detect"), *images_of("detect")[1:3], "--json", "-", "--conf", "0.1"],
    ["detect", plan_of("classify"), images_of("detect")[1], "--json", "-"],
    ["segment", plan_of("segment"), images_of("segment")[2], "--json", "-", "--classes", "0,x"],
    ["classify", plan_of("classify"), images_of("classify")[1], "/no/such.png", "--json", "-", "--top-k", "3"],
    ["build", "det"],
]


@pytest.mark.parametrize("args", CASES, ids=lambda a: " ".join(map(str, a[:1] + a[2:3])) or "none")
def test_same_output_and_status_as_the_tool(args):
    ours, tool = module(*args), run_tool(*args)
    assert ours.returncode == tool.returncode
    if "--json" in args and ours.returncode in (0, 3):
        assert [canonical(line) for line in ours.stdout.splitlines()] == \
            [canonical(line) for line in tool.stdout.splitlines()]
    else:
        assert ours.stdout == tool.stdout
    assert TIMINGS.sub("", ours.stderr) == TIMINGS.sub("", tool.stderr)
    assert ours.stdout or ours.stderr


def test_statuses_cover_the_tools():
    assert {module(*args).returncode for args in CASES} >= {0, 1, 2, 3}
