"""Network inputs from images: the device letterbox and the classifier's crop.

Images are held as uint8 (H, W, 3) arrays in blue, green, red order, as an
OpenCV decoder returns them.
"""

import numpy as np
from PIL import Image

BORDER = 128


def load_bgr(path):
    with Image.open(path) as img:
        rgb = np.asarray(img.convert("RGB"), dtype=np.uint8)
    return np.ascontiguousarray(rgb[:, :, ::-1])


def letterbox_matrix(src_w, src_h, dst_w, dst_h):
    """Destination-to-source map (scale, offset x, offset y), in float32.

    The source-to-destination offsets take the scaled size in float and the
    halving and sum in double. The inverse follows an affine inversion of a
    float matrix, which works in float throughout (checked bit for bit
    against cv::invertAffineTransform).
    """
    f = np.float32
    scale = min(f(dst_h) / f(src_h), f(dst_w) / f(src_w))
    off_x = f(-float(scale * f(src_w)) * 0.5 + dst_w * 0.5)
    off_y = f(-float(scale * f(src_h)) * 0.5 + dst_h * 0.5)
    det = f(scale * scale)
    a = f(scale * (f(1) / det if det != 0 else f(0)))
    return a, f(-a * off_x), f(-a * off_y)


def letterbox(bgr, dst_w=640, dst_h=640):
    """Planar RGB float32 (3, dst_h, dst_w) in 0..1, sampled bilinearly with grey bands."""
    src_h, src_w = bgr.shape[:2]
    a, bx, by = letterbox_matrix(src_w, src_h, dst_w, dst_h)
    f = np.float32
    dx = np.arange(dst_w, dtype=np.float32)[None, :]
    dy = np.arange(dst_h, dtype=np.float32)[:, None]
    sx = np.broadcast_to(a * dx + bx + f(0.5), (dst_h, dst_w))
    sy = np.broadcast_to(a * dy + by + f(0.5), (dst_h, dst_w))
    outside = (sx <= -1) | (sx >= src_w) | (sy <= -1) | (sy >= src_h)
    x0 = np.floor(sx)
    y0 = np.floor(sy)
    fx = (sx - x0).astype(np.float32)
    fy = (sy - y0).astype(np.float32)
    one = f(1)
    weights = [(one - fy) * (one - fx), (one - fy) * fx, fy * (one - fx), fy * fx]
    # one grey pixel around the image stands for every neighbour outside it
    padded = np.full((src_h + 2, src_w + 2, 3), BORDER, dtype=np.float32)
    padded[1:-1, 1:-1] = bgr
    xi = np.clip(x0.astype(np.int64) + 1, 0, src_w)
    yi = np.clip(y0.astype(np.int64) + 1, 0, src_h)
    corners = [padded[yi, xi], padded[yi, xi + 1], padded[yi + 1, xi], padded[yi + 1, xi + 1]]
    acc = weights[0][..., None] * corners[0]
    for wgt, px in zip(weights[1:], corners[1:]):
        acc = acc + wgt[..., None] * px
    acc[outside] = BORDER
    out = acc[:, :, ::-1].transpose(2, 0, 1) / np.float32(255)
    return np.ascontiguousarray(out, dtype=np.float32)


COEF_BITS = 11
COEF_SCALE = 1 << COEF_BITS


def _linear_taps(n_src, n_dst, clamp_weights):
    """Source indices and fixed-point weights of an 8-bit bilinear resize.

    Columns past an edge take the edge pixel with full weight; rows past an
    edge keep their fractional weights on the clamped edge row, as the
    vertical pass of that resize does.
    """
    pos = np.float32((np.arange(n_dst) + 0.5) * (n_src / n_dst) - 0.5)
    i0 = np.floor(pos).astype(np.int64)
    frac = (pos - np.float32(i0)).astype(np.float32)
    if clamp_weights:
        frac[(i0 < 0) | (i0 >= n_src - 1)] = 0
    i1 = np.clip(i0 + 1, 0, n_src - 1)
    i0 = np.clip(i0, 0, n_src - 1)
    w0 = np.rint((np.float32(1) - frac) * np.float32(COEF_SCALE)).astype(np.int64)
    w1 = np.rint(frac * np.float32(COEF_SCALE)).astype(np.int64)
    return i0, i1, w0, w1


def resize_linear(img, width, height):
    """cv::resize with INTER_LINEAR on 8-bit images, with its fixed-point rounding."""
    src = img.astype(np.int64)
    x0, x1, a0, a1 = _linear_taps(src.shape[1], width, True)
    y0, y1, b0, b1 = _linear_taps(src.shape[0], height, False)
    rows = src[:, x0] * a0[None, :, None] + src[:, x1] * a1[None, :, None]
    r0 = rows[y0] >> 4
    r1 = rows[y1] >> 4
    out = (((b0[:, None, None] * r0) >> 16) + ((b1[:, None, None] * r1) >> 16) + 2) >> 2
    return np.clip(out, 0, 255).astype(np.uint8)


def center_crop_resize(bgr, size=224):
    """The classifier's host preparation: central square, bilinear resize, RGB, /255."""
    h, w = bgr.shape[:2]
    m = min(h, w)
    top, left = (h - m) // 2, (w - m) // 2
    sq = resize_linear(bgr[top:top + m, left:left + m], size, size)
    rgb = sq[:, :, ::-1].transpose(2, 0, 1).astype(np.float32)
    return np.ascontiguousarray(rgb * np.float32(1.0 / 255), dtype=np.float32)
