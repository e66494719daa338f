"""The core's progress in a real Jupyter kernel: whole lines, not a stored output per token, and a widget for the
progress within an epoch."""

import os
import pathlib

import pytest

import _tavik_core
import tavik

nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")
pytest.importorskip("ipykernel")

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_a_training_cell_stores_whole_lines(tmp_path):
    setup = "\n".join(
        [
            "import sys",
            # The module under test (the sanitized one under make test-asan) and the sample shop.
            f"sys.path[:0] = [{os.path.dirname(_tavik_core.__file__)!r}, {str(ROOT / 'examples')!r}]",
            "import _tavik_core, shop_db",
            "db, tasks = shop_db.make_shop(n_customers=150, seed=3)",
        ]
    )
    train = "model = _tavik_core.train(db, tasks['churn'], epochs=8, channels=8, hidden=8)"
    notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(setup), nbformat.v4.new_code_cell(train)])
    client = nbclient.NotebookClient(
        notebook, timeout=300, kernel_name="python3", resources={"metadata": {"path": tmp_path}}
    )
    client.execute()
    outputs = notebook.cells[1].outputs
    texts = [output["text"] for output in outputs if output["output_type"] == "stream"]
    assert all(output["output_type"] == "stream" for output in outputs), outputs
    # The kernel merges consecutive writes to a stream; a write of part of a line would end a stored text
    # mid-line.
    assert all(text.endswith("\n") for text in texts), texts
    joined = "".join(texts)
    assert " Epoch |  Train Loss  |" in joined and "\nTest:\n" in joined
    rows = [line for line in joined.splitlines() if line.startswith("    8  | ")]
    assert len(rows) == 1


def test_a_training_cell_shows_a_progress_widget(tmp_path):
    pytest.importorskip("tqdm")
    pytest.importorskip("ipywidgets")
    paths = [
        os.path.dirname(_tavik_core.__file__),
        os.path.dirname(os.path.dirname(tavik.__file__)),
        str(ROOT / "examples"),
    ]
    setup = "\n".join(
        [
            "import sys",
            f"sys.path[:0] = {paths!r}",
            "import tavik, shop_db",
            "from tavik import console",
            "console.PROGRESS_DELAY = 0.0  # every epoch shows its bar",
            "frames, keys = shop_db.to_frames(shop_db.make_shop(n_customers=150, seed=3)[0])",
            "db = tavik.from_pandas(frames, **keys)",
        ]
    )
    train = "model = tavik.train(db, target='customers.churned', epochs=2, batch_size=16, channels=8, hidden=8)"
    notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(setup), nbformat.v4.new_code_cell(train)])
    client = nbclient.NotebookClient(
        notebook, timeout=300, kernel_name="python3", resources={"metadata": {"path": tmp_path}}
    )
    client.execute()
    outputs = notebook.cells[1].outputs
    widgets = [o for o in outputs if o["output_type"] == "display_data"]
    assert len(widgets) == 2 and all("application/vnd.jupyter.widget-view+json" in o["data"] for o in widgets)
    # The widget replaces the text bar: standard error holds no bar, the table is whole.
    stdout = "".join(o["text"] for o in outputs if o["output_type"] == "stream" and o["name"] == "stdout")
    stderr = "".join(o["text"] for o in outputs if o["output_type"] == "stream" and o["name"] == "stderr")
    assert "epoch 1:" not in stderr + stdout and "\n    2  | " in stdout and "\nTest:\n" in stdout


def test_an_explanation_chart_shows_once_as_a_cell_value(tmp_path):
    import tavik

    setup = "\n".join(
        [
            "import sys",
            f"sys.path[:0] = [{os.path.dirname(_tavik_core.__file__)!r}, "
            f"{os.path.dirname(os.path.dirname(tavik.__file__))!r}, {str(ROOT / 'examples')!r}]",
            "import tavik, shop_db",
            "frames, keys = shop_db.to_frames(shop_db.make_shop(n_customers=150, seed=3)[0])",
            "model = tavik.train(tavik.from_pandas(frames, **keys), target='customers.churned', epochs=2, "
            "channels=8, hidden=8, verbose=False)",
        ]
    )
    cells = [setup, "model.explain(int(model.predict().index[0]), n_samples=20, plot=True)"]
    notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells])
    client = nbclient.NotebookClient(
        notebook, timeout=300, kernel_name="python3", resources={"metadata": {"path": tmp_path}}
    )
    client.execute()
    images = [o for o in notebook.cells[1].outputs if "image/png" in o.get("data", {})]
    assert len(images) == 1, notebook.cells[1].outputs
    assert images[0]["output_type"] == "execute_result"
