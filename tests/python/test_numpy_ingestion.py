"""Column values given as NumPy arrays: the cells (or the error) their tolist() gives as a list, masks as nulls,
datetime64 as seconds, and TypeError for dtypes no list stands for."""

import math
import struct

import numpy as np
import pytest
from conftest import SMALL

import _tavik_core as tc

COLUMN_TYPES = ["numerical", "timestamp", "categorical", "text"]
ROWS = 12
TASK = {
    "target_table": "t",
    "target_column": "y",
    "task_type": "regression",
    "label_transform": {"kind": "normalize"},
    "split_strategy": "random",
}


def column_cells(column_type, values, rows=ROWS):
    """The cells stored for `values` in a column of `column_type`, or the exception the conversion raised."""
    db = {
        "t": {
            "columns": [
                {"name": "y", "type": "numerical", "values": [float(i) for i in range(rows)]},
                {"name": "c", "type": column_type, "values": values},
            ]
        }
    }
    try:
        model = tc.train(db, TASK, epochs=0, skip_fk_detection=True, **SMALL)
    except Exception as error:  # noqa: BLE001 - the type is what is compared
        return error
    return model.get_column_values("t", "c")


def exact(cells):
    """Cells in a form where NaN equals NaN and -0.0 differs from 0.0."""
    if isinstance(cells, Exception):
        return type(cells)
    return [("f", struct.pack("<d", v)) if isinstance(v, float) else (type(v).__name__, v) for v in cells]


def tiled(values, dtype):
    return np.array((values * ROWS)[:ROWS], dtype=dtype)


SAMPLES = {
    "float64": tiled([1.5, math.nan, -0.0, math.inf, -1e308, 5e-324], "float64"),
    "float32": tiled([1.5, math.nan, 0.1, -3.4e38], "float32"),
    "float16": tiled([1.5, 0.1, -65504.0], "float16"),
    "int64": tiled([0, -1, 2**63 - 1, -(2**63), 2**53 + 1], "int64"),
    "int32": tiled([0, -1, 2**31 - 1, -(2**31)], "int32"),
    "int16": tiled([0, -7, 32767], "int16"),
    "int8": tiled([0, -128, 127], "int8"),
    "uint8": tiled([0, 255], "uint8"),
    "uint32": tiled([0, 2**32 - 1], "uint32"),
    "uint64 small": tiled([0, 2**63 - 1], "uint64"),
    "uint64 large": tiled([0, 2**64 - 1], "uint64"),
    "bool": tiled([True, False, True], "bool"),
    "unicode": tiled(["a", "", "caf\u00e9", "x\x00y", "\U0001f389", "\u4e2d\u6587"], "U"),
    "unicode surrogate": tiled(["ok", "\ud800"], "U"),
    "bytes": tiled([b"a", b"caf\xc3\xa9", b"", b"x\x00y"], "S"),
    "object strings": tiled(["a", None, "b"], object),
    "object numbers": tiled([1.5, None, 3, True], object),
    "object mixed": tiled(["a", 2], object),
    "float64 strided": np.arange(2 * ROWS, dtype="float64")[::2] - 3.25,
    "int32 big-endian": tiled([1, -2, 2**31 - 1], ">i4"),
    "float64 big-endian": tiled([1.5, -2.25, math.nan], ">f8"),
    "unicode big-endian": tiled(["ab", "\u00e9"], ">U2"),
    "unicode strided": tiled(["ab", "cd", "ef"], "U")[::1][::-1],
}
# A bytes array stands for a list of bytes only in the string columns.
BYTES_REFUSED = {("bytes", "numerical"), ("bytes", "timestamp")}


@pytest.mark.parametrize("column_type", COLUMN_TYPES)
@pytest.mark.parametrize("name", list(SAMPLES))
def test_array_gives_what_its_list_gives(name, column_type):
    array = SAMPLES[name]
    got = column_cells(column_type, array)
    if (name, column_type) in BYTES_REFUSED:
        assert isinstance(got, TypeError) and "table 't', column 'c'" in str(got)
        return
    assert exact(got) == exact(column_cells(column_type, array.tolist()))


@pytest.mark.parametrize("column_type", COLUMN_TYPES)
@pytest.mark.parametrize("name", ["float64", "int64", "bool", "unicode", "object numbers", "bytes"])
def test_masked_entries_are_null(name, column_type):
    array = SAMPLES[name]
    mask = np.arange(ROWS) % 3 == 1
    masked = np.ma.masked_array(array, mask=mask)
    as_list = [None if m else v for v, m in zip(array.tolist(), mask, strict=False)]
    got = column_cells(column_type, masked)
    if (name, column_type) in BYTES_REFUSED:
        assert isinstance(got, TypeError)
        return
    assert exact(got) == exact(column_cells(column_type, as_list))


def test_fully_masked_array_refuses_nothing():
    # No unmasked value, so nothing for the column type to refuse: a list of None.
    masked = np.ma.masked_all(ROWS, dtype="float64")
    assert column_cells("timestamp", masked) == [None] * ROWS
    strided_mask = np.ma.masked_array(SAMPLES["float64"][::-1], mask=(np.arange(2 * ROWS) % 2 == 0)[::2])
    assert column_cells("numerical", strided_mask) == [None] * ROWS


DATETIMES = [
    # (array, the seconds it stands for)
    (np.array([-1, 0, 1_500_000_000, 2_999_999_999, "NaT"], "datetime64[ns]"), [-1, 0, 1, 2, None]),
    (np.array([-1, 0, 1, -1500, 1500], "datetime64[ms]"), [-1, 0, 0, -2, 1]),
    (np.array([-1, 1_000_001], "datetime64[us]"), [-1, 1]),
    (np.array([15, -15], "datetime64[10ms]"), [0, -1]),
    (np.array([1, -1], "datetime64[s]"), [1, -1]),
    (np.array([2, -1], "datetime64[m]"), [120, -60]),
    (np.array([1], "datetime64[h]"), [3600]),
    (np.array([1, -1], "datetime64[D]"), [86400, -86400]),
    (np.array([1], "datetime64[W]"), [7 * 86400]),
    (np.array([1, -1, 26], "datetime64[M]"), [2678400, -2678400, 68256000]),  # 1970-02, 1969-12, 1972-03
    (np.array([1, 30, -1, "NaT"], "datetime64[Y]"), [31536000, 946684800, -31536000, None]),
    (np.array(["2024-02-29T12:34:56.789"], "datetime64[ms]"), [1709210096]),
]


@pytest.mark.parametrize("array,seconds", DATETIMES, ids=[str(a.dtype) for a, _ in DATETIMES])
def test_datetime64_becomes_floor_seconds(array, seconds):
    rows = len(seconds)
    assert column_cells("timestamp", array, rows) == seconds
    # In a numerical column: the same seconds, as floats.
    assert column_cells("numerical", array, rows) == [None if s is None else float(s) for s in seconds]
    # Masked entries are null as well.
    masked = np.ma.masked_array(array, mask=[True] + [False] * (rows - 1))
    assert column_cells("timestamp", masked, rows) == [None] + seconds[1:]


def test_datetime64_calendar_agrees_with_numpy():
    # Month and year units go through the calendar; NumPy's own cast to seconds is the reference.
    months = np.arange(-30000, 30000, 7).astype("datetime64[M]")
    expected = months.astype("datetime64[s]").astype("int64").tolist()
    assert column_cells("timestamp", months, len(months)) == expected


@pytest.mark.parametrize("column_type", ["categorical", "text"])
def test_datetime64_in_a_string_column_is_a_type_error(column_type):
    got = column_cells(column_type, np.array([0, 1], "datetime64[s]"), 2)
    assert isinstance(got, TypeError) and "table 't', column 'c'" in str(got)


def test_datetime64_beyond_64_bit_seconds_is_refused():
    got = column_cells("timestamp", np.array([0, 2**62], "datetime64[Y]"), 2)
    assert isinstance(got, RuntimeError) and "row 1" in str(got)


@pytest.mark.parametrize(
    "array",
    [
        np.array([1 + 2j, 3j]),
        np.array([1, 2], "timedelta64[s]"),
        np.zeros(2, dtype=[("a", "i4")]),
        np.zeros(2, dtype="V4"),
        np.zeros(0, dtype="complex64"),
    ],
    ids=["complex", "timedelta64", "structured", "void", "empty complex"],
)
@pytest.mark.parametrize("column_type", COLUMN_TYPES)
def test_unsupported_dtype_is_a_type_error_naming_table_and_column(array, column_type):
    got = column_cells(column_type, array, len(array))
    assert isinstance(got, TypeError)
    assert "table 't', column 'c'" in str(got) and str(array.dtype) in str(got)


def test_arrays_of_other_shapes_go_through_list_as_before():
    # Not one-dimensional: list(...) of it, exactly as before arrays were read directly.
    two_d = np.ones((ROWS, 1))
    assert exact(column_cells("numerical", two_d)) == exact(column_cells("numerical", list(two_d)))
    assert isinstance(column_cells("numerical", np.float64(1.0), 1), TypeError)


def test_length_mismatch_is_the_list_error():
    got = column_cells("numerical", np.zeros(ROWS - 1))
    assert isinstance(got, RuntimeError) and str(got) == "Column size mismatch in table 't'"


def test_array_is_copied_out():
    array = np.arange(ROWS, dtype="float64")
    db = {
        "t": {
            "columns": [
                {"name": "y", "type": "numerical", "values": [float(i) for i in range(ROWS)]},
                {"name": "c", "type": "numerical", "values": array},
            ]
        }
    }
    model = tc.train(db, TASK, epochs=0, skip_fk_detection=True, **SMALL)
    array[:] = -1.0
    assert model.get_column_values("t", "c") == [float(i) for i in range(ROWS)]
