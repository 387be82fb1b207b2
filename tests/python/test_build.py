"""korvane.build makes the plan that `korvane build` makes from the same weights."""

import os

import korvane
from conftest import canonical, images_of, plan_of, run_tool


def test_build_as_the_tool(tmp_path):
    weights = plan_of("detect").parent / "weights.wts"
    ours, theirs = tmp_path / "module.plan", tmp_path / "tool.plan"
    korvane.build("detect", weights, ours, "n", input=(320, 256))
    done = run_tool("build", "det", weights, theirs, "n", "--input", "320x256")
    assert done.returncode == 0, done.stderr
    info, tool_info = korvane.plan_info(ours), korvane.plan_info(theirs)
    assert (info.task, info.sub_type, info.input_w, info.input_h) == ("detect", "n", 320, 256)
    assert info.precision == tool_info.precision
    assert str(info).split("\n", 1)[1] == str(tool_info).split("\n", 1)[1]
    images = images_of("detect")[1:]
    done = run_tool("detect", theirs, *images, "--json", "-", "--conf", "0.1")
    assert done.returncode == 0, done.stderr
    expected = [canonical(line) for line in done.stdout.splitlines()]
    results = korvane.Detector(ours, conf=0.1)(images)
    assert [canonical(r.to_json()) for r in results] == expected
    assert any(line["results"] for line in expected)


def test_bf16_build_as_the_tool(tmp_path):
    weights = plan_of("detect").parent / "weights.wts"
    ours, theirs = tmp_path / "module.plan", tmp_path / "tool.plan"
    korvane.build("detect", weights, ours, "n", input=320, bf16=True)
    done = run_tool("build", "det", weights, theirs, "n", "--input", "320", "--bf16")
    assert done.returncode == 0, done.stderr
    # BF16 on the CPU engine, FP16 on a GPU: as the tool's, either way.
    assert korvane.plan_info(ours).precision == korvane.plan_info(theirs).precision


def test_int8_build_keeps_its_calibration_table(tmp_path):
    weights = plan_of("detect").parent / "weights.wts"
    images = tmp_path / "calibration"
    images.mkdir()
    for path in images_of("detect")[1:3]:
        (images / os.path.basename(path)).write_bytes(open(path, "rb").read())
    plan, table = tmp_path / "int8.plan", tmp_path / "det.calib"
    korvane.build("detect", weights, plan, "n", int8=images, calib_cache=table, input=320)
    assert korvane.plan_info(plan).precision == "INT8"
    assert table.stat().st_size > 0
    # A second build takes the table instead of the images.
    for image in images.iterdir():
        image.write_bytes(b"no longer an image")
    korvane.build("detect", weights, tmp_path / "again.plan", "n", int8=images, calib_cache=table, input=320)
    assert korvane.plan_info(tmp_path / "again.plan").precision == "INT8"
