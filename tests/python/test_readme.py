"""Every Python block of the README runs as written, so the documentation cannot rot."""

import pathlib
import re
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BLOCKS = re.findall(r"^```python\n(.*?)^```$", (ROOT / "README.md").read_text(encoding="utf-8"), re.M | re.S)


def test_the_readme_has_python_blocks():
    assert len(BLOCKS) >= 2


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_block_runs(code, tmp_path, monkeypatch):
    # The quick start opens the sample database that `make demo` writes; build a smaller one in its place.
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        import shop_db
    finally:
        sys.path.remove(str(ROOT / "examples"))
    (tmp_path / "build" / "demo").mkdir(parents=True)
    tables, _ = shop_db.make_shop(n_customers=200)
    shop_db.write_sqlite(tables, tmp_path / "build" / "demo" / "shop.sqlite")
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {"__name__": "readme"})
