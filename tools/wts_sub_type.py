#!/usr/bin/env python3
"""Prints the detection sub-type of a .wts weight file: its size letter (n, s, m, l, x) from the
width of the first convolution, followed by 6 or 2 when its detection head sits where the P6 or
the P2 network has it.

    wts_sub_type.py <weights.wts>
"""

import re
import sys

FIRST_CONV = b"model.0.conv.weight"
# Output channels of the first convolution (3 x 3 over 3 input channels) of each size.
LETTERS = {16: "n", 32: "s", 48: "m", 64: "l", 80: "x"}
# Layer of the detection head of each network.
VARIANTS = {22: "", 30: "6", 28: "2"}
HEAD = re.compile(rb"model\.(\d+)\.cv2\.0\.0\.conv\.weight")


def sub_type(path):
    first_count, heads = None, []
    with open(path, "rb") as f:
        f.readline()  # blob count
        for line in f:
            name, count = (line.split(b" ", 2) + [b""])[:2]
            if name == FIRST_CONV:
                first_count = int(count)
            match = HEAD.fullmatch(name)
            if match:
                heads.append(int(match.group(1)))
    if first_count is None:
        raise ValueError(f"no {FIRST_CONV.decode()}")
    letter = LETTERS.get(first_count // 27) if first_count % 27 == 0 else None
    if letter is None:
        raise ValueError(f"{FIRST_CONV.decode()} has {first_count} values, expected 27 times one of "
                         + ", ".join(f"{c} ({s})" for c, s in LETTERS.items()))
    variants = [VARIANTS[h] for h in heads if h in VARIANTS]
    if not variants:
        raise ValueError("no detection head: expected model.22, model.30 or model.28 .cv2.0.0.conv.weight")
    return letter + variants[0]


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stdout if len(sys.argv) == 2 else sys.stderr)
        sys.exit(0 if len(sys.argv) == 2 else 2)
    try:
        print(sub_type(sys.argv[1]))
    except (OSError, ValueError) as e:
        sys.exit(f"wts_sub_type.py: cannot tell the sub-type of {sys.argv[1]}: {e}")


if __name__ == "__main__":
    main()
