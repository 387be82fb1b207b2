"""The output layer's per-cell decode, in numpy with the kernel's precisions.

For one image and one scale, every cell whose best class probability
reaches the threshold becomes a candidate record. Records are float32 rows
of RECORD_FLOATS values; the first 89 follow the Detection layout (with
class_id as a float value, not its bit pattern), the rest help a test
decide cases that sit on a rounding edge.
"""

import numpy as np

THRESHOLD = 0.1
NUM_MASKS = 32

BBOX, CONF, CLASS, MASK, KEYPOINTS = 0, 4, 5, 6, 38
SCALE, CELL, CLASS2, CONF2, RAW_KEYPOINTS = 89, 90, 91, 92, 93
RECORD_FLOATS = 144

LAYOUT = {
    "bbox": [BBOX, 4], "conf": [CONF, 1], "class_id": [CLASS, 1], "mask": [MASK, 32],
    "keypoints": [KEYPOINTS, 51], "scale": [SCALE, 1], "cell": [CELL, 1],
    "second_class": [CLASS2, 1], "second_conf": [CONF2, 1], "raw_keypoints": [RAW_KEYPOINTS, 51],
}


def sigmoid32(x):
    x = np.asarray(x, dtype=np.float32)
    return np.float32(1) / (np.float32(1) + np.exp(-x))


def decode_scale(head, stride, nc, kind, scale_index, lower=THRESHOLD, num_points=17):
    """head: float32 (C, H, W) of one image; kind: "det", "seg" or "pose".

    Returns the records of cells whose best probability is at least lower
    (in double precision), ordered by cell.
    """
    head = np.asarray(head, dtype=np.float32)
    c, h, w = head.shape
    expected = 4 + nc + (NUM_MASKS if kind == "seg" else 0) + (3 * num_points if kind == "pose" else 0)
    if c != expected:
        raise ValueError(f"head of scale {scale_index} has {c} rows, expected {expected} for {kind}")
    v = head.reshape(c, h * w)
    probs = sigmoid32(v[4:4 + nc])
    best_class = np.argmax(probs, axis=0)  # first of equal maxima: the lower index
    cells = np.arange(h * w)
    best = probs[best_class, cells]
    keep = best.astype(np.float64) >= lower
    cells = cells[keep]
    n = cells.size
    rec = np.zeros((n, RECORD_FLOATS), dtype=np.float32)
    if n == 0:
        return rec
    rows = (cells // w).astype(np.float32)
    cols = (cells % w).astype(np.float32)
    s = np.float32(stride)
    half = np.float32(0.5)
    l, t, r, b = (v[i, cells] for i in range(4))
    rec[:, BBOX + 0] = (cols + half - l) * s
    rec[:, BBOX + 1] = (rows + half - t) * s
    rec[:, BBOX + 2] = (cols + half + r) * s
    rec[:, BBOX + 3] = (rows + half + b) * s
    rec[:, CONF] = best[keep]
    rec[:, CLASS] = best_class[keep]
    rec[:, SCALE] = scale_index
    rec[:, CELL] = cells
    if nc > 1:
        rest = probs[:, cells].copy()
        rest[best_class[keep], np.arange(n)] = -1
        second = np.argmax(rest, axis=0)
        rec[:, CLASS2] = second
        rec[:, CONF2] = rest[second, np.arange(n)]
    else:
        rec[:, CLASS2] = -1
    if kind == "seg":
        rec[:, MASK:MASK + NUM_MASKS] = v[4 + nc:4 + nc + NUM_MASKS, cells].T
    if kind == "pose":
        k0 = 4 + nc
        kx = v[k0 + 0:k0 + 3 * num_points:3, cells].astype(np.float64)
        ky = v[k0 + 1:k0 + 3 * num_points:3, cells].astype(np.float64)
        x = (float(stride) * (2.0 * kx + cols.astype(np.float64))).astype(np.float32)
        y = (float(stride) * (2.0 * ky + rows.astype(np.float64))).astype(np.float32)
        vis = sigmoid32(v[k0 + 2:k0 + 3 * num_points:3, cells])
        raw = np.stack([x, y, vis], axis=1).transpose(2, 0, 1).reshape(n, 3 * num_points)
        rec[:, RAW_KEYPOINTS:RAW_KEYPOINTS + 3 * num_points] = raw
        inside = ((rec[:, BBOX + 0, None] <= x.T) & (x.T <= rec[:, BBOX + 2, None])
                  & (rec[:, BBOX + 1, None] <= y.T) & (y.T <= rec[:, BBOX + 3, None]))
        # the built networks use a keypoint threshold of 0, so only the box rejects
        kept = np.where(np.repeat(inside, 3, axis=1), raw, np.float32(-1))
        rec[:, KEYPOINTS:KEYPOINTS + 3 * num_points] = kept
    return rec


def decode(heads, strides, nc, kind, lower=THRESHOLD):
    """heads: per-scale float32 (C, H, W) of one image, in stride order."""
    parts = [decode_scale(hd, st, nc, kind, i, lower) for i, (hd, st) in enumerate(zip(heads, strides))]
    return np.concatenate(parts, axis=0)
