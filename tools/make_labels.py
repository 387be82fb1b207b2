#!/usr/bin/env python3
"""Writes the class-name files of data/labels/ from the category lists that Debian's
python3-torchvision ships in torchvision/models/_meta.py: COCO's 80 detection classes (the named
entries of its 91, in order) and ImageNet's 1000. One name per line, line k for class k."""

import ast
import pathlib
import sys

META = pathlib.Path("/usr/lib/python3/dist-packages/torchvision/models/_meta.py")


def categories(tree, name):
    # Read as a literal: the module itself imports torch, which is not needed for two lists.
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == name for t in node.targets):
            return ast.literal_eval(node.value)
    sys.exit(f"{META}: no list {name}")


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "data" / "labels"
    tree = ast.parse(META.read_text())
    coco = [c for c in categories(tree, "_COCO_CATEGORIES") if c not in ("__background__", "N/A")]
    imagenet = categories(tree, "_IMAGENET_CATEGORIES")
    if len(coco) != 80 or len(imagenet) != 1000:
        sys.exit(f"{META}: {len(coco)} COCO and {len(imagenet)} ImageNet names; expected 80 and 1000")
    out.mkdir(parents=True, exist_ok=True)
    (out / "coco.names").write_text("".join(c + "\n" for c in coco))
    (out / "imagenet.names").write_text("".join(c + "\n" for c in imagenet))


if __name__ == "__main__":
    main()
