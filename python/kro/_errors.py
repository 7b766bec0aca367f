"""The exceptions of kro (kro.Error and its kinds), raised by kro._kro."""

__all__ = ["Error", "CorruptError", "LimitError", "ChangedError"]


class Error(Exception):
    """A picture kro cannot read or write; the subclasses tell why."""


class CorruptError(Error):
    """The file is not in its format, truncated or damaged.

    ``chunk``: for a KRO2 chunk that does not decode, its (column, row) on
    the chunk grid (the pixel (column * chunk, row * chunk) is its top-left);
    None when no one chunk is to blame.
    """

    def __init__(self, message, chunk=None):
        super().__init__(message)
        self.chunk = chunk

    def __reduce__(self):
        # Through pickle (from a Dask worker to the client) with the chunk.
        return (type(self), (str(self), self.chunk))


class LimitError(Error):
    """Past one of kro's limits: a size, KRO_MAX_PIXELS for one read,
    KRO_MAX_MEMORY."""


class ChangedError(Error):
    """The file changed while it was being read."""


for _cls in (Error, CorruptError, LimitError, ChangedError):
    _cls.__module__ = "kro"
