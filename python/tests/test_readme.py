"""The README's Python examples, run as written on the picture the README's
earlier examples make (demo-output/sample.kro2)."""

import contextlib
import io
import os
import re
import subprocess

import distributed
import numpy as np
import pytest

import kro
from conftest import tool

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def examples():
    text = open(README).read()
    section = text.split("## Python: NumPy regions and Dask arrays", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_readme_examples(client, tmp_path, monkeypatch):
    numpy_example, dask_example = examples()
    os.mkdir(tmp_path / "demo-output")
    subprocess.run([tool("kro_make_image"), "smooth", "640", "480", str(tmp_path / "demo-output/sample.png")],
                   check=True)
    subprocess.run([tool("enchunk"), str(tmp_path / "demo-output/sample.png"),
                    str(tmp_path / "demo-output/sample.kro2"), "64", "2"], check=True)
    monkeypatch.chdir(tmp_path)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(numpy_example, {})
    shown = re.search(r"print\(img.width.*# (.*)", numpy_example).group(1)
    assert out.getvalue().strip() == shown
    sample = kro.open("demo-output/sample.kro2").read()
    darker = kro.open("demo-output/darker.png").read()
    assert (darker[..., :3] == sample[80:272, 100:356, :3] // 2).all() and (darker[..., 3] == 255).all()
    # The Dask example on the tests' cluster rather than a new one.
    monkeypatch.setattr(distributed, "Client", lambda *args, **kwargs: client)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(dask_example, {})
    means = np.array(out.getvalue().strip().strip("[]").split(), float)
    assert np.allclose(means, sample[..., :3].mean(axis=(0, 1)))
    assert (kro.open("demo-output/negative.kro2").read()[..., :3] == 255 - sample[..., :3]).all()
