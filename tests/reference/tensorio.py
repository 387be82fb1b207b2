"""The .wts weights text format and the reference tensor files.

.wts: a count line, then one line per blob: name, value count, and each
float32 value as its bit pattern in 8 hexadecimal digits.

Tensor file (.bin): little-endian; 4 bytes "KVRT", int32 rank, int32
dims[rank], then the float32 values in row-major order.
"""

import struct

import numpy as np

MAGIC = b"KVRT"


def write_wts(path, blobs):
    """blobs: iterable of (name, array); written as float32 in the given order."""
    blobs = [(name, np.ascontiguousarray(np.asarray(arr, dtype=np.float32).reshape(-1))) for name, arr in blobs]
    with open(path, "wb") as f:
        f.write(f"{len(blobs)}\n".encode())
        for name, v in blobs:
            f.write(f"{name} {v.size}".encode())
            if v.size:
                bits = v.view(np.uint32).astype(">u4")
                digits = np.frombuffer(bits.tobytes().hex().encode(), dtype=np.uint8).reshape(v.size, 8)
                row = np.empty((v.size, 9), dtype=np.uint8)
                row[:, 0] = ord(" ")
                row[:, 1:] = digits
                f.write(row.tobytes())
            f.write(b"\n")


def read_wts(path):
    """Returns {name: float32 array}; a later blob of the same name replaces an earlier one."""
    with open(path, "rb") as f:
        tokens = f.read().split()
    count = int(tokens[0])
    pos = 1
    out = {}
    for _ in range(count):
        name, size = tokens[pos].decode(), int(tokens[pos + 1])
        words = tokens[pos + 2:pos + 2 + size]
        if len(words) != size:
            raise ValueError(f"{path}: blob '{name}' declares {size} values, file holds {len(words)}")
        if all(len(t) == 8 for t in words):
            bits = np.frombuffer(bytes.fromhex(b"".join(words).decode()), dtype=">u4")
        else:
            bits = np.array([int(t, 16) for t in words], dtype=np.uint64)
        out[name] = bits.astype(np.uint32).view(np.float32)
        pos += 2 + size
    return out


def write_tensor(path, arr):
    arr = np.ascontiguousarray(arr, dtype="<f4")
    with open(path, "wb") as f:
        f.write(MAGIC + struct.pack(f"<i{arr.ndim}i", arr.ndim, *arr.shape))
        f.write(arr.tobytes())


def read_tensor(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != MAGIC:
        raise ValueError(f"{path}: not a reference tensor file (no KVRT magic)")
    rank = struct.unpack_from("<i", data, 4)[0]
    dims = struct.unpack_from(f"<{rank}i", data, 8)
    values = np.frombuffer(data, dtype="<f4", offset=8 + 4 * rank)
    if values.size != int(np.prod(dims)):
        raise ValueError(f"{path}: dims {dims} need {int(np.prod(dims))} values, file holds {values.size}")
    return values.reshape(dims).astype(np.float32)
