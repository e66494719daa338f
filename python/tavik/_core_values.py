"""The one place where a prepared NumPy column becomes the values handed to the core."""

from __future__ import annotations

import numpy as np


def to_core_values(array: np.ndarray) -> np.ndarray:
    """Return the cell values of one column in the form the core reads.

    `array` is float64 (possibly a masked array) for numerical columns, int64 seconds (masked
    where null) for timestamps, or an object array of str/None for categorical and text columns.
    The core reads arrays from their memory, with masked entries as null cells, so no Python
    object is made per numeric cell.
    """
    return array
