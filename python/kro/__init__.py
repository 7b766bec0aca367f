"""Pictures of the kro library (KRO2, KRO, PNG) as NumPy arrays.

Reading::

    img = kro.open("big.kro2")      # KRO2, KRO or PNG; nothing decoded yet for KRO2
    img.width, img.height, img.chunk, img.kind, img.palette, img.levels
    region = img.read(x, y, w, h)   # a NumPy array of that region, level 0

A truecolour picture reads as a (h, w, 4) uint8 RGBA array with 255 opaque;
a palette picture as (h, w) uint8 indexes into ``img.palette``, an (n, 4)
RGBA array. Alpha values are those kroImagePng writes: kro keeps 7 bits of
alpha, so 8-bit values written go to the nearest of 128 steps and read back
as that step's 8-bit value (0 and 255 stay exact). ``read`` decodes only
the KRO2 chunks the region meets, with the GIL released, into the array it
returns (the one copy); PNG and KRO files are loaded whole on the first
read (at most ``MAX_PIXELS`` pixels).

Writing::

    kro.write_kro2("out.kro2", array, chunk=64, compressed=True)
    kro.write_png("out.png", array)

``array`` is (h, w, 4) RGBA, (h, w, 3) RGB or (h, w) grey uint8, or (h, w)
uint8 indexes with ``palette=`` an (n, 4) RGBA or (n, 3) RGB array. Files
are replaced safely: a failed write leaves what stood at the path. The
environment variable KRO_THREADS sets the threads of one read or write,
KRO_MAX_MEMORY caps the library's memory (see kro(3)); ``kro.set_threads(n)``
and ``kro.set_max_memory(bytes)`` set them from code for the process.

Levels: ``kro.add_levels(path)`` gives a KRO2 file its reductions (each
half the one above, down to one chunk), read with ``img.read(..., level=l)``
as truecolour; ``img.level_shape(l)`` is a level's (height, width).

Errors: a missing or unreadable file raises FileNotFoundError,
PermissionError or another OSError; a region outside the picture or a bad
argument ValueError (TypeError for a wrong dtype); corrupt data
``kro.CorruptError`` (with ``chunk``, the KRO2 chunk's (column, row), when
one chunk is to blame); a picture past a limit ``kro.LimitError``; a file
changed while it was read ``kro.ChangedError``; all three are ``kro.Error``.
Out of memory raises MemoryError.

Pictures too big for one array: ``kro.dask`` (``kro.dask.read``,
``kro.dask.write``).
"""

from ._errors import ChangedError, CorruptError, Error, LimitError  # noqa: F401
from ._kro import (  # noqa: F401
    MAX_DIM,
    MAX_PIXELS,
    Image,
    add_levels,
    open,
    set_max_memory,
    set_threads,
    write_kro2,
    write_png,
)

__all__ = ["open", "write_kro2", "write_png", "add_levels", "set_threads", "set_max_memory", "Image", "Error", "CorruptError",
           "LimitError", "ChangedError", "MAX_PIXELS", "MAX_DIM", "dask"]

def __getattr__(name):
    # kro.dask imports Dask, which takes a while: only when asked for.
    if name == "dask":
        import importlib
        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module 'kro' has no attribute {name!r}")
