"""python -m korvane ...: the korvane tool shipped in the package, with the same output and exit
status."""

import os
import sys

from . import TOOL


def main():
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(TOOL, ["korvane"] + sys.argv[1:])


if __name__ == "__main__":
    main()
