"""Tavik: relational deep learning core bindings"""

from collections.abc import Sequence
from typing import Any

class InferenceField:
    field: str
    role: str
    type: str
    required: bool
    references: str
    description: str
    def __init__(self, field: str, role: str, type: str, required: bool = True, references: str = "",
                 description: str = "") -> None: ...

class InferenceOutput:
    type: str
    description: str
    num_classes: int
    def __init__(self, type: str, description: str = "", num_classes: int = 0) -> None: ...

class InferenceSchema:
    inputs: list[InferenceField]
    output: InferenceOutput
    def __init__(self, inputs: Sequence[InferenceField], output: InferenceOutput) -> None: ...
    def required_fields(self) -> list[str]: ...
    def entity_keys(self) -> list[InferenceField]: ...
    def temporal_keys(self) -> list[InferenceField]: ...
    def context_fields(self) -> list[InferenceField]: ...
    def display(self) -> str: ...

class TrainedModel:
    def predict_all(self) -> list[float]:
        """Score every row in the task table. Returns predictions in row order."""
    def predict_entity(self, entity_refs: dict[str, str], *, as_of: int | None = None,
                       match_text: bool = False) -> float: ...
    def predict(self, inputs: dict[str, Any]) -> float: ...
    def save(self, path: str) -> None:
        """Save weights to disk."""
    def load(self, path: str) -> None:
        """Load weights from disk."""
    def get_table_info(self, table_name: str) -> dict[str, Any]:
        """Return column metadata for a table in the model's internal database."""
    def get_column_values(self, table_name: str, col_name: str) -> list[Any]:
        """Return all values for a column as a Python list."""
    def get_row(self, table_name: str, row_idx: int) -> dict[str, Any]:
        """Return all column values for a single row as a dict."""
    def predict_row_perturbed(self, table_name: str, row_idx: int, overrides: dict[str, Any], *,
                              as_of: int | None = None) -> float:
        """Run a forward pass with temporary feature overrides for one row, return prediction, then restore originals. Core primitive for LIME."""
    @property
    def inference_schema(self) -> InferenceSchema | None: ...

def train(db_tables: dict[str, Any], task_dict: dict[str, Any], channels: int = 64, gnn_layers: int = 2,
          hidden: int = 64, dropout: float = 0.30000001192092896, lr: float = 0.0003000000142492354,
          epochs: int = 30, batch_size: int = 0, inference_schema: InferenceSchema | None = None,
          skip_fk_detection: bool = False, *, exclude_keys: bool = False, step_per_batch: bool = False,
          shuffle_seed: int | None = None, patience: int = 0, time_consistent: bool = False,
          label_history: bool = False, relative_time: bool = False, project_means: bool = False) -> TrainedModel: ...

def load_model(db_tables: dict[str, Any], task_dict: dict[str, Any], weights_path: str, channels: int = 64,
               gnn_layers: int = 2, hidden: int = 64, dropout: float = 0.30000001192092896,
               lr: float = 0.0003000000142492354, batch_size: int = 0,
               inference_schema: InferenceSchema | None = None, skip_fk_detection: bool = False, *,
               exclude_keys: bool = False, time_consistent: bool = False, label_history: bool = False,
               relative_time: bool = False, project_means: bool = False) -> TrainedModel: ...
