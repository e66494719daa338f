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
import math
import os
import struct
import tempfile
from collections.abc import Callable, Mapping
from typing import Any, NoReturn

from ._columns import COLUMN_TYPES
from ._option_table import OPTIONS
from .core_task import INFERENCE_AGGS, INFERENCE_MODES, LABEL_KINDS, SPLITS, TASK_KEYS, TASK_METRICS, TASK_TYPES
from .errors import TavikError, choices
from .options import BY_NAME, value_problem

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


# ----- the header's fields ----------------------------------------------------------------------
# A header is checked whole before anything reads it: a file edited by hand (and sealed again) must not
# reach the core with a value of another type, nor load as another model (a null switch read as off).
# Each problem is one ValueError naming the field as a path: options.channels, training.epochs[0].val.

# The validation metrics the core records (EvalMetrics), and the losses a regression trains on.
METRIC_NAMES = ("loss", "average_precision", "roc_auc", "accuracy", "f1", "rmse", "mae", "r2")
REGRESSION_LOSSES = (None, "mse", "mae")
_ENCODED_TYPES = ("numerical", "categorical", "timestamp")
_LOADER_KEYS = ("primary_keys", "foreign_keys", "time_columns", "static_tables")


INT64_RANGE = (-(2**63), 2**63 - 1)


def _shown(value: object) -> str:
    try:
        text = repr(value)
    except ValueError:  # an integer of more digits than Python converts to text
        return "an integer too long to show"
    return text if len(text) <= 60 else text[:57] + "..."


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value: object) -> bool:
    # JSON has no NaN, but Python's reader takes NaN and Infinity: a header edited by hand may hold them, or
    # an integer beyond any float.
    if not (_is_int(value) or isinstance(value, float)):
        return False
    try:
        return math.isfinite(float(value))  # type: ignore[arg-type]
    except OverflowError:
        return False


class HeaderFields:
    """The checks of one header's fields; the first problem found is raised as a TavikError naming the field.
    A kind of task checks its own section of the header with them."""

    def __init__(self, shown: str) -> None:
        self.shown = shown

    def fail(self, field: str, problem: str) -> NoReturn:
        raise TavikError(f"load: {self.shown}: header field {field!r} {problem}")

    def refuse(self, field: str, expected: str, value: object) -> NoReturn:
        self.fail(field, f"must be {expected}, got {_shown(value)}")

    def get(self, parent: Mapping[str, Any], key: str, field: str) -> Any:
        if key not in parent:
            self.fail(field, "is missing")
        return parent[key]

    def mapping(self, field: str, value: object) -> dict[str, Any]:
        if not isinstance(value, dict):
            self.refuse(field, "a dict", value)
        return value

    def sequence(self, field: str, value: object) -> list[Any]:
        if not isinstance(value, list):
            self.refuse(field, "a list", value)
        return value

    def text(self, field: str, value: object, optional: bool = False) -> None:
        if not (isinstance(value, str) or (optional and value is None)):
            self.refuse(field, "a string" + (" or None" if optional else ""), value)

    def integer(self, field: str, value: object, low: int | None = 0, optional: bool = False) -> None:
        """An integer of at least `low` (None: any 64-bit one)."""
        if optional and value is None:
            return
        what = "an integer" + (f" of at least {low}" if low is not None else "") + (" or None" if optional else "")
        if not _is_int(value) or (low is not None and value < low):  # type: ignore[operator]
            self.refuse(field, what, value)
        if not INT64_RANGE[0] <= value <= INT64_RANGE[1]:  # type: ignore[operator]
            self.refuse(field, "a 64-bit integer", value)

    def number(self, field: str, value: object, optional: bool = False, low: float | None = None) -> None:
        if optional and value is None:
            return
        what = "a finite number" + (f" of at least {low}" if low is not None else "") + (" or None" if optional else "")
        if not _is_number(value) or (low is not None and value < low):  # type: ignore[operator]
            self.refuse(field, what, value)

    def flag(self, field: str, value: object) -> None:
        if not isinstance(value, bool):
            self.refuse(field, "True or False", value)

    def choice(self, field: str, value: object, accepted: tuple[object, ...]) -> None:
        if value not in accepted or isinstance(value, bool):
            self.refuse(field, "one of " + ", ".join(repr(a) for a in accepted), value)

    def known(self, field: str, keys: object, accepted: tuple[str, ...], what: str) -> None:
        for key in keys:  # type: ignore[attr-defined]
            if key not in accepted:
                self.fail(f"{field}.{key}", f"is not {what}; accepted: {choices(accepted)}")


SectionCheck = Callable[[HeaderFields, Mapping[str, Any]], None]


def check_header(header: Mapping[str, Any], shown: str, check_section: SectionCheck | None = None) -> None:
    """Refuse a header (or a legacy manifest) any of whose fields the package reads is malformed: the task,
    every option against the option table, the schema, tensors, frozen preprocessing, inference schema, label
    range, training record, the section of the task's kind (`check_section`, a forecast's definition, say) and
    loader."""
    fields = HeaderFields(shown)
    task_type = _check_task(fields, header["task"])
    _check_options(fields, header["options"])
    _check_schema(fields, header["schema"])
    tensors = fields.sequence("tensors", header["tensors"])
    for i, tensor in enumerate(tensors):
        fields.integer(
            f"tensors[{i}].floats",
            fields.get(fields.mapping(f"tensors[{i}]", tensor), "floats", f"tensors[{i}].floats"),
        )
    if "weights_bytes" in header:
        fields.integer("weights_bytes", header["weights_bytes"])
    if "encoder_state" in header:
        _check_encoder_state(fields, header["encoder_state"])
    if header.get("inference_schema") is not None:
        schema = fields.mapping("inference_schema", header["inference_schema"])
        for i, field in enumerate(
            fields.sequence("inference_schema.inputs", fields.get(schema, "inputs", "inference_schema.inputs"))
        ):
            fields.mapping(f"inference_schema.inputs[{i}]", field)
        fields.mapping("inference_schema.output", fields.get(schema, "output", "inference_schema.output"))
    if header.get("label_range") is not None:
        bounds = fields.sequence("label_range", header["label_range"])
        if len(bounds) != 2:
            fields.refuse("label_range", "[low, high] (None for no bound)", bounds)
        for i, bound in enumerate(bounds):
            fields.number(f"label_range[{i}]", bound, optional=True)
        if None not in bounds and bounds[0] > bounds[1]:
            fields.fail("label_range", f"has its low bound above its high one: {_shown(bounds)}")
    if header.get("training") is not None:
        _check_training(fields, header["training"], task_type)
    if check_section is not None:
        check_section(fields, header)
    if header.get("loader") is not None:
        _check_loader(fields, header["loader"])
    if "written_by" in header:
        fields.text("written_by", header["written_by"])


def _check_task(fields: HeaderFields, value: object) -> str:
    task = fields.mapping("task", value)
    fields.known("task", task, TASK_KEYS, "a task field")
    fields.text("task.target_table", fields.get(task, "target_table", "task.target_table"))
    fields.text("task.target_column", fields.get(task, "target_column", "task.target_column"))
    task_type = fields.get(task, "task_type", "task.task_type")
    fields.choice("task.task_type", task_type, tuple(TASK_TYPES.values()))
    transform = fields.mapping("task.label_transform", fields.get(task, "label_transform", "task.label_transform"))
    kind = fields.get(transform, "kind", "task.label_transform.kind")
    fields.choice("task.label_transform.kind", kind, LABEL_KINDS)
    if kind == "threshold":
        fields.number(
            "task.label_transform.threshold", fields.get(transform, "threshold", "task.label_transform.threshold")
        )
        if "inclusive" in transform:
            fields.flag("task.label_transform.inclusive", transform["inclusive"])
    if kind == "buckets":
        buckets = fields.sequence(
            "task.label_transform.buckets", fields.get(transform, "buckets", "task.label_transform.buckets")
        )
        for i, bound in enumerate(buckets):
            fields.number(f"task.label_transform.buckets[{i}]", bound)
    if "split_strategy" in task:
        fields.choice("task.split_strategy", task["split_strategy"], SPLITS)
    if "time_col" in task:
        fields.text("task.time_col", task["time_col"], optional=True)
    for key in ("train_frac", "val_frac"):
        if task.get(key) is not None:
            fraction = task[key]
            if not _is_number(fraction) or not 0.0 <= fraction <= 1.0:
                fields.refuse(f"task.{key}", "a number from 0 to 1", fraction)
    if "inference_mode" in task:
        fields.choice("task.inference_mode", task["inference_mode"], INFERENCE_MODES)
    if "inference_agg" in task:
        fields.choice("task.inference_agg", task["inference_agg"], INFERENCE_AGGS)
    if "entity_refs" in task:
        for column, ref in fields.mapping("task.entity_refs", task["entity_refs"]).items():
            fields.text(f"task.entity_refs.{column}", ref)
    return str(task_type)


def _check_options(fields: HeaderFields, value: object) -> None:
    options = fields.mapping("options", value)
    fields.known("options", options, tuple(BY_NAME), "a training option")
    for name, setting in options.items():
        problem = value_problem(BY_NAME[name], setting)
        if problem is not None:
            fields.refuse(f"options.{name}", problem[1], setting)
    if options.get("selection_metric") is not None:
        fields.choice("options.selection_metric", options["selection_metric"], (None, *METRIC_NAMES))
    if "regression_loss" in options:
        fields.choice("options.regression_loss", options["regression_loss"], REGRESSION_LOSSES)
    for option in OPTIONS:
        if option.requires and options.get(option.name) and not options.get(option.requires):
            fields.fail(
                f"options.{option.name}",
                f"is {options[option.name]!r}, which needs 'options.{option.requires}' to be True "
                f"(it is {options.get(option.requires, False)!r})",
            )


def _check_schema(fields: HeaderFields, value: object) -> None:
    for table, description in fields.mapping("schema", value).items():
        at = f"schema.{table}"
        description = fields.mapping(at, description)
        for column, kind in fields.mapping(
            f"{at}.columns", fields.get(description, "columns", f"{at}.columns")
        ).items():
            kind = fields.mapping(f"{at}.columns.{column}", kind)
            fields.choice(
                f"{at}.columns.{column}.type", fields.get(kind, "type", f"{at}.columns.{column}.type"), COLUMN_TYPES
            )
            fields.integer(f"{at}.columns.{column}.width", fields.get(kind, "width", f"{at}.columns.{column}.width"))
        for key in ("primary_key", "time_column"):
            fields.text(f"{at}.{key}", fields.get(description, key, f"{at}.{key}"), optional=True)
        for i, link in enumerate(fields.sequence(f"{at}.links", fields.get(description, "links", f"{at}.links"))):
            if not (isinstance(link, list) and len(link) == 2 and all(isinstance(part, str) for part in link)):
                fields.refuse(f"{at}.links[{i}]", "[column, referenced table]", link)


def _check_encoder_state(fields: HeaderFields, value: object) -> None:
    state = fields.mapping("encoder_state", value)
    columns = fields.sequence("encoder_state.columns", fields.get(state, "columns", "encoder_state.columns"))
    for i, entry in enumerate(columns):
        at = f"encoder_state.columns[{i}]"
        entry = fields.mapping(at, entry)
        for key in ("table", "column"):
            fields.text(f"{at}.{key}", fields.get(entry, key, f"{at}.{key}"))
        kind = fields.get(entry, "type", f"{at}.type")
        fields.choice(f"{at}.type", kind, _ENCODED_TYPES)
        if kind == "categorical":
            for j, word in enumerate(
                fields.sequence(f"{at}.vocabulary", fields.get(entry, "vocabulary", f"{at}.vocabulary"))
            ):
                fields.text(f"{at}.vocabulary[{j}]", word)
            continue
        # A range is optional (an encoder that kept none), but comes whole.
        keys: tuple[str, ...] = ("mean", "std") if kind == "numerical" else ("year_mean", "year_std")
        if kind == "numerical" and ("low" in entry or "high" in entry):
            keys += ("low", "high")
        for key in keys:
            fields.number(f"{at}.{key}", fields.get(entry, key, f"{at}.{key}"))


def _metrics(fields: HeaderFields, field: str, value: object, names: tuple[str, ...]) -> None:
    metrics = fields.mapping(field, value)
    for name in names:
        # A metric that was not a number (NaN) is kept as None.
        fields.number(f"{field}.{name}", fields.get(metrics, name, f"{field}.{name}"), optional=True)


def _check_training(fields: HeaderFields, value: object, task_type: str) -> None:
    names = TASK_METRICS[task_type]
    record = fields.mapping("training", value)
    for i, epoch in enumerate(fields.sequence("training.epochs", fields.get(record, "epochs", "training.epochs"))):
        at = f"training.epochs[{i}]"
        epoch = fields.mapping(at, epoch)
        fields.integer(f"{at}.epoch", fields.get(epoch, "epoch", f"{at}.epoch"))
        fields.number(f"{at}.train_loss", fields.get(epoch, "train_loss", f"{at}.train_loss"), optional=True)
        _metrics(fields, f"{at}.val", fields.get(epoch, "val", f"{at}.val"), names)
        fields.number(f"{at}.seconds", fields.get(epoch, "seconds", f"{at}.seconds"), low=0.0)
    fields.integer("training.best_epoch", fields.get(record, "best_epoch", "training.best_epoch"))
    for key in ("best_val", "test"):
        _metrics(fields, f"training.{key}", fields.get(record, key, f"training.{key}"), names)
    if "selection_metric" in record:
        fields.choice("training.selection_metric", record["selection_metric"], METRIC_NAMES)
    if record.get("loss_weights") is not None:
        weights = fields.mapping("training.loss_weights", record["loss_weights"])
        fields.known("training.loss_weights", weights, ("pos_weight", "class_weights"), "a loss weight")
        if "pos_weight" in weights:
            fields.number("training.loss_weights.pos_weight", weights["pos_weight"], low=0.0)
        if "class_weights" in weights:
            field = "training.loss_weights.class_weights"
            for i, weight in enumerate(fields.sequence(field, weights["class_weights"])):
                fields.number(f"{field}[{i}]", weight, low=0.0)


def _key_columns(fields: HeaderFields, field: str, value: object) -> None:
    """One column name, or a list of them (a composite key)."""
    if isinstance(value, list) and value and all(isinstance(part, str) for part in value):
        return
    fields.text(field, value)


def _check_loader(fields: HeaderFields, value: object) -> None:
    loader = fields.mapping("loader", value)
    fields.known("loader", loader, _LOADER_KEYS, "a loader option")
    for table, columns in fields.mapping("loader.primary_keys", loader.get("primary_keys", {})).items():
        _key_columns(fields, f"loader.primary_keys.{table}", columns)
    for i, link in enumerate(fields.sequence("loader.foreign_keys", loader.get("foreign_keys", []))):
        at = f"loader.foreign_keys[{i}]"
        if not isinstance(link, list) or len(link) != 3:
            fields.refuse(at, "[table, column(s), referenced table]", link)
        fields.text(f"{at}[0]", link[0])
        _key_columns(fields, f"{at}[1]", link[1])
        fields.text(f"{at}[2]", link[2])
    for table, column in fields.mapping("loader.time_columns", loader.get("time_columns", {})).items():
        fields.text(f"loader.time_columns.{table}", column)
    for i, table in enumerate(fields.sequence("loader.static_tables", loader.get("static_tables", []))):
        fields.text(f"loader.static_tables[{i}]", table)
