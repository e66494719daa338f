"""The one place where a prepared NumPy column becomes the values handed to the core."""

from __future__ import annotations

import numpy as np


def to_core_values(array: np.ndarray) -> list[object]:
    """Return the cell values of one column in the form the core reads.

    `array` is float64 (possibly a masked array) for numerical columns, int64 seconds (masked
    where null) for timestamps, or an object array of str/None for categorical and text columns.
    Masked entries become None.
    """
    if isinstance(array, np.ma.MaskedArray):
        return array.tolist()  # masked entries come out as None
    return array.tolist()
