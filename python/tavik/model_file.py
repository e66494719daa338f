"""The model file: one self-describing file holding a trained model whole, with a checksum of everything.

Layout (integers little-endian):

    magic      8 bytes   b"TAVIKMDL"
    version    u32       format version (FORMAT_VERSION)
    checksum   32 bytes  SHA-256 of every byte after it
    length     u64       size of the header
    header     JSON      UTF-8: task, options, schema, frozen preprocessing, named tensors, ...
    weights    the rest  the core's weights file, byte for byte

The version comes before the checksum so that a file from a newer release is named as such instead of
as damaged; everything after the checksum is covered by it, so no byte can change unnoticed.
"""

from __future__ import annotations

import hashlib
import json
import os
import struct
import tempfile
from collections.abc import Mapping
from typing import Any

from .errors import TavikError

MAGIC = b"TAVIKMDL"
FORMAT = "tavik-model"
FORMAT_VERSION = 2
_PREFIX = struct.Struct("<8sI32s")
_LENGTH = struct.Struct("<Q")


def is_model_file(path: str) -> bool:
    """Whether the file starts as a model file (a legacy weights file with a manifest beside it does not)."""
    try:
        with open(path, "rb") as f:
            return f.read(len(MAGIC)) == MAGIC
    except OSError:
        return False


def encode(header: Mapping[str, Any], weights: bytes) -> bytes:
    """The bytes of a model file."""
    text = json.dumps(header, sort_keys=True, allow_nan=False, ensure_ascii=False).encode("utf-8")
    body = _LENGTH.pack(len(text)) + text + weights
    return _PREFIX.pack(MAGIC, FORMAT_VERSION, hashlib.sha256(body).digest()) + body


def write(path: str, header: Mapping[str, Any], weights: bytes) -> None:
    """Write a model file through a temporary file in the same folder, so a failure leaves any earlier file."""
    data = encode(header, weights)
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".tavik-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)


def decode(data: bytes, shown: str) -> tuple[dict[str, Any], bytes]:
    """Header and weights of a model file's bytes; ValueError naming the problem for anything else."""
    if len(data) < len(MAGIC) or data[: len(MAGIC)] != MAGIC:
        raise TavikError(f"load: {shown} is not a tavik model file")
    if len(data) < _PREFIX.size + _LENGTH.size:
        raise TavikError(f"load: {shown} is truncated")
    _, version, checksum = _PREFIX.unpack_from(data)
    if version > FORMAT_VERSION:
        raise TavikError(
            f"load: {shown} has format version {version}, written by a newer tavik; "
            f"this package reads versions up to {FORMAT_VERSION}"
        )
    if version != FORMAT_VERSION:
        raise TavikError(f"load: {shown} has unknown format version {version}")
    body = data[_PREFIX.size :]
    (length,) = _LENGTH.unpack_from(body)
    if len(body) < _LENGTH.size + length:
        raise TavikError(f"load: {shown} is truncated")
    if hashlib.sha256(body).digest() != checksum:
        raise TavikError(f"load: {shown} is damaged or was modified (its checksum does not match)")
    try:
        header = json.loads(body[_LENGTH.size : _LENGTH.size + length].decode("utf-8"))
    except ValueError as error:
        raise TavikError(f"load: {shown} has an unreadable header ({error})") from None
    if not isinstance(header, dict) or header.get("format") != FORMAT:
        raise TavikError(f"load: {shown} has a header of another format")
    return header, body[_LENGTH.size + length :]


def read(path: str) -> tuple[dict[str, Any], bytes]:
    """Header and weights of the model file at `path`."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        raise OSError(error.errno, f"load: cannot read {path!r}: {error.strerror}", path) from None
    return decode(data, repr(path))


def require(header: Mapping[str, Any], shown: str, *keys: str) -> None:
    """Refuse a header that lacks any of `keys` (a file written by hand, say)."""
    missing = [key for key in keys if key not in header]
    if missing:
        raise TavikError(f"load: {shown} lacks {', '.join(repr(k) for k in missing)} in its header")
