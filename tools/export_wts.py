#!/usr/bin/env python3
"""Writes the .wts weight file of a YOLOv8 PyTorch checkpoint, of any task.

    export_wts.py <checkpoint.pt | hf://owner/repo[@revision]/path/in/repo/file.pt> <out.wts>

An hf:// reference names a file of a Hugging Face model repository (revision: a branch, tag or
commit, default main); it is downloaded into the client's cache with huggingface_hub, which
honours its HF_HUB_* and HF_ENDPOINT variables, and read from there like a local file.

The checkpoint (the zip format of torch.save) may be a full one as the training framework saves it
(a dict holding the model object under "ema" or "model") or a plain state dict (name -> tensor,
possibly under "model" or "state_dict"). It is read without the training framework, installed or
not, and without torch's unpickler: tensors are rebuilt from the archive's records and every other
class the file names becomes an inert stand-in that only keeps the attributes it is given, so
nothing in the file is executed.

.wts: the blob count on the first line, then per blob "name count v0 v1 ..." with each value as
float32 written as 8 hexadecimal digits of its bit pattern, in state_dict order. Batch-norm
counters (num_batches_tracked) are left out.
"""

import collections
import pickle
import sys
import zipfile

import numpy as np
import torch

# Storage classes a checkpoint names, and the element type of each.
_STORAGE_DTYPES = {
    "FloatStorage": torch.float32, "HalfStorage": torch.float16, "BFloat16Storage": torch.bfloat16,
    "DoubleStorage": torch.float64, "LongStorage": torch.int64, "IntStorage": torch.int32,
    "ShortStorage": torch.int16, "CharStorage": torch.int8, "ByteStorage": torch.uint8, "BoolStorage": torch.bool,
}


class StandIn(dict):
    """Any class the checkpoint names other than tensors: takes whatever it is built with and
    keeps the state it is given."""

    def __init__(self, *args, **kwargs):
        super().__init__()

    def __setstate__(self, state):
        if isinstance(state, tuple) and len(state) == 2:  # (dict state, slot state)
            state = {**(state[0] or {}), **(state[1] or {})}
        if isinstance(state, dict):
            self.__dict__.update(state)

    def __call__(self, *args, **kwargs):
        return StandIn()


class _StorageType:
    def __init__(self, dtype):
        self.dtype = dtype


def _rebuild_tensor(storage, offset, size, stride, *rest):
    return torch.as_strided(storage, tuple(size), tuple(stride), offset)


def _rebuild_parameter(data, *rest):
    return data


class _Unpickler(pickle.Unpickler):
    """The pickle of a zip checkpoint, with tensors read from the archive's records."""

    def __init__(self, file, archive, prefix):
        super().__init__(file, encoding="utf-8")
        self.archive = archive
        self.prefix = prefix

    def find_class(self, module, name):
        if module == "torch._utils" and name in ("_rebuild_tensor", "_rebuild_tensor_v2"):
            return _rebuild_tensor
        if module == "torch._utils" and name in ("_rebuild_parameter", "_rebuild_parameter_with_state"):
            return _rebuild_parameter
        if module == "collections" and name == "OrderedDict":
            return collections.OrderedDict
        if module == "torch" and name in _STORAGE_DTYPES:
            return _StorageType(_STORAGE_DTYPES[name])
        if module == "torch" and isinstance(getattr(torch, name, None), torch.dtype):
            return getattr(torch, name)
        return type(name, (StandIn,), {"__module__": "standin." + module})

    def persistent_load(self, pid):
        # ("storage", storage type, record key, location, element count)
        if not (isinstance(pid, tuple) and len(pid) == 5 and pid[0] == "storage" and isinstance(pid[1], _StorageType)):
            raise pickle.UnpicklingError(f"unknown persistent id {pid!r:.80}")
        data = bytearray(self.archive.read(f"{self.prefix}data/{pid[2]}"))
        if not data:
            return torch.empty(0, dtype=pid[1].dtype)
        return torch.frombuffer(data, dtype=pid[1].dtype)


def load_checkpoint(path):
    """What torch.save wrote to path (the zip format), built without running anything in it."""
    with zipfile.ZipFile(path) as archive:
        pickles = [n for n in archive.namelist() if n.endswith("/data.pkl") or n == "data.pkl"]
        if len(pickles) != 1:
            raise ValueError("not a checkpoint of torch.save: no single data.pkl in the archive")
        prefix = pickles[0][: -len("data.pkl")]
        with archive.open(pickles[0]) as f:
            return _Unpickler(f, archive, prefix).load()


def _is_state_dict(obj):
    return isinstance(obj, dict) and len(obj) > 0 and all(torch.is_tensor(v) for v in obj.values())


def _module_state(module, prefix, out):
    """state_dict order: a module's parameters, then its buffers, then its children."""
    state = module.__dict__
    for group in ("_parameters", "_buffers"):
        for name, tensor in (state.get(group) or {}).items():
            if tensor is not None:
                out[prefix + name] = tensor
    for name, child in (state.get("_modules") or {}).items():
        if child is not None:
            _module_state(child, prefix + name + ".", out)
    return out


def state_dict_of(checkpoint, path):
    """The name -> tensor mapping of whatever the checkpoint holds."""
    obj = checkpoint
    if isinstance(obj, dict) and not _is_state_dict(obj):
        for key in ("ema", "model", "state_dict"):
            if obj.get(key) is not None:
                obj = obj[key]
                break
    if _is_state_dict(obj):
        return collections.OrderedDict(obj)
    if isinstance(obj, StandIn) and "_modules" in obj.__dict__:
        return _module_state(obj, "", collections.OrderedDict())
    sys.exit(f"export_wts.py: {path} holds no model: expected a state dict or a checkpoint with 'ema' or 'model'")


def write_wts(path, blobs):
    with open(path, "wb") as f:
        f.write(f"{len(blobs)}\n".encode())
        for name, values in blobs:
            values = np.ascontiguousarray(values, dtype=np.float32).reshape(-1)
            f.write(f"{name} {values.size}".encode())
            if values.size:
                digits = np.frombuffer(values.view(np.uint32).astype(">u4").tobytes().hex().encode(), dtype=np.uint8)
                row = np.empty((values.size, 9), dtype=np.uint8)
                row[:, 0] = ord(" ")
                row[:, 1:] = digits.reshape(values.size, 8)
                f.write(row.tobytes())
            f.write(b"\n")


HUB_SCHEME = "hf://"


def parse_hub_reference(reference):
    """hf://owner/repo[@revision]/path -> (repo id, revision or None, path in the repository)."""
    parts = reference[len(HUB_SCHEME):].split("/")
    repo, at, revision = parts[1].partition("@") if len(parts) > 1 else ("", "", "")
    if len(parts) < 3 or not all(parts) or not repo or (at and not revision):
        raise ValueError("expected hf://owner/repo/file.pt or hf://owner/repo@revision/path/to/file.pt")
    return f"{parts[0]}/{repo}", revision or None, "/".join(parts[2:])


def _fetch_failure(error, repo_id, revision, filename):
    """Why a download failed, in one line: the client's messages span several."""
    from huggingface_hub.utils import (EntryNotFoundError, GatedRepoError, LocalEntryNotFoundError,
                                       RepositoryNotFoundError, RevisionNotFoundError)
    if isinstance(error, GatedRepoError):
        return f"{repo_id} is a gated repository (it needs a token of an account that accepted its terms)"
    if isinstance(error, RepositoryNotFoundError):
        return f"no repository {repo_id} (or it is private)"
    if isinstance(error, RevisionNotFoundError):
        return f"no revision '{revision}' in {repo_id}"
    if isinstance(error, LocalEntryNotFoundError):
        return "not in the local cache, and the hub cannot be reached (offline mode or no connection)"
    if isinstance(error, EntryNotFoundError):
        return f"no file '{filename}' in {repo_id}" + (f" at revision '{revision}'" if revision else "")
    lines = str(error).strip().splitlines()
    return f"{type(error).__name__}: {lines[0]}" if lines else type(error).__name__


def fetch(source):
    """The local path of a checkpoint: source itself, or the cached download of an hf:// reference."""
    if not source.startswith(HUB_SCHEME):
        return source
    try:
        repo_id, revision, filename = parse_hub_reference(source)
    except ValueError as e:
        sys.exit(f"export_wts.py: cannot fetch {source}: {e}")
    try:
        from huggingface_hub import hf_hub_download
    except ImportError:
        sys.exit(f"export_wts.py: cannot fetch {source}: huggingface_hub is not installed for {sys.executable} "
                 "(pip install huggingface_hub; scripts/install-deps puts it in the repository's .venv)")
    try:
        return hf_hub_download(repo_id, filename, revision=revision)
    except Exception as e:  # the client raises other network errors in each of its versions
        sys.exit(f"export_wts.py: cannot fetch {source}: {_fetch_failure(e, repo_id, revision, filename)}")


def export(source, wts_path):
    path = fetch(source)
    shown = source if path == source else f"{source} (cached at {path})"
    try:
        checkpoint = load_checkpoint(path)
    except (OSError, pickle.UnpicklingError, EOFError, ValueError, zipfile.BadZipFile) as e:
        sys.exit(f"export_wts.py: cannot read checkpoint {shown}: {e}")
    state = state_dict_of(checkpoint, shown)
    blobs = [(name, t.detach().float().cpu().numpy()) for name, t in state.items()
             if not name.endswith("num_batches_tracked")]
    if not blobs:
        sys.exit(f"export_wts.py: {shown} holds no weights")
    write_wts(wts_path, blobs)
    return len(blobs)


def main():
    if len(sys.argv) != 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr if len(sys.argv) != 2 else sys.stdout)
        sys.exit(0 if len(sys.argv) == 2 else 2)
    count = export(sys.argv[1], sys.argv[2])
    print(f"wrote {sys.argv[2]}: {count} blobs from {sys.argv[1]}")


if __name__ == "__main__":
    main()
