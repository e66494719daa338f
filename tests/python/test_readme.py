"""Every Python block of the README and the docs, and every command of the README's command-line block, runs as
written, so the documentation cannot rot."""

import pathlib
import re
import shlex
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCKS = [
    (page.relative_to(ROOT), code)
    for page in PAGES
    for code in re.findall(r"^```python\n(.*?)^```$", page.read_text(encoding="utf-8"), re.M | re.S)
]
README = (ROOT / "README.md").read_text(encoding="utf-8")
COMMANDS = [
    line.split("  #")[0].strip()
    for line in re.search(r"^## Command line\n\n```sh\n(.*?)^```$", README, re.M | re.S)
    .group(1)
    .replace("\\\n", "")
    .splitlines()
    if line.startswith("tavik ")
]


def test_the_pages_have_python_blocks_and_commands():
    assert len(BLOCKS) >= 3 and len(COMMANDS) >= 6


@pytest.fixture
def demo_folder(tmp_path, monkeypatch):
    # The pages open the sample database that `make demo` writes; build a smaller one in its place.
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        import shop_db
    finally:
        sys.path.remove(str(ROOT / "examples"))
    (tmp_path / "build" / "demo").mkdir(parents=True)
    tables, _ = shop_db.make_shop(n_customers=200)
    shop_db.write_sqlite(tables, tmp_path / "build" / "demo" / "shop.sqlite")
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("page, code", BLOCKS, ids=[f"{page}:{i}" for i, (page, _) in enumerate(BLOCKS)])
def test_python_block_runs(page, code, demo_folder):
    exec(compile(code, str(page), "exec"), {"__name__": "readme"})


def test_the_command_line_block_runs_in_order(demo_folder):
    for command in COMMANDS:
        argv = [sys.executable, "-m", "tavik", *shlex.split(command)[1:]]
        run = subprocess.run(argv, capture_output=True, text=True)
        assert run.returncode == 0, f"{command}: {run.stderr}"
    assert (demo_folder / "build" / "demo" / "why.png").stat().st_size > 0
