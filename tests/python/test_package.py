"""The installed package carries its libraries, the tool and the class names: nothing of it points
into a build folder."""

import os
import subprocess

import korvane


def test_libraries_come_from_the_package():
    here = os.path.dirname(korvane.__file__)
    for binary in [korvane._korvane.__file__, korvane.TOOL]:
        listing = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
        ours = [line for line in listing.splitlines() if "korvane" in line.split("=>")[0]]
        assert len(ours) == 3, listing
        for line in ours:
            resolved = os.path.realpath(line.split("=>")[1].split("(")[0].strip())
            assert resolved.startswith(os.path.realpath(here) + os.sep), line
    for names in ["coco.names", "imagenet.names"]:
        assert os.path.getsize(os.path.join(here, "share", "korvane", "labels", names)) > 0
