"""NumPy's BLAS kept on the calling thread around the analysis layer's products.

A threaded BLAS (NumPy's OpenBLAS) shares even a modest product, such as a
projection's 66 x 17,500 by 17,500 x 66, with worker threads that then spin
for a while before they sleep. On a machine whose other cores are busy the
workers take turns with that work, and the product and the spinning cost far
more than the product alone on one thread. Inside ``one_blas_thread()`` every
BLAS library loaded in the process runs on one thread.

The libraries are found once, by threadpoolctl (about a millisecond); each use
then sets and restores their thread counts through their own functions (a few
microseconds). Without threadpoolctl installed the context does nothing.

Thread counts of a threaded (pthreads) OpenBLAS are settings of the whole
process: while any thread is inside the context, BLAS products of every thread
run on one thread. The first thread to enter sets them and the last to leave
restores them, so that uses from several threads, nested or overlapping, leave
the counts as they found them. (They are set directly: threadpoolctl's own
setter ignores every thread but the first that used it.)
"""

from __future__ import annotations

import contextlib
import itertools
import threading
from collections.abc import Callable, Iterator
from typing import Any

_lock = threading.Lock()
_inside = 0  # threads (and nested uses) inside the context
_restore: list[tuple[Callable[[int], Any], int]] = []  # (setter, thread count) for leaving
_libraries: list[tuple[Callable[[], int], Callable[[int], Any]]] | None = None  # found once


def _openblas_functions(library: Any) -> tuple[Callable[[], int], Callable[[int], Any]] | None:
    """A threaded OpenBLAS's own getter and setter, whatever its symbol affixes."""
    for prefix, suffix in itertools.product(("", "scipy_"), ("", "64_", "_64")):
        get = getattr(library.dynlib, f"{prefix}openblas_get_num_threads{suffix}", None)
        set_ = getattr(library.dynlib, f"{prefix}openblas_set_num_threads{suffix}", None)
        if get is not None and set_ is not None:
            return get, set_
    return None


def _blas_libraries() -> list[tuple[Callable[[], int], Callable[[int], Any]]]:
    """(get, set) thread counts of each BLAS library loaded, found on first use."""
    global _libraries
    if _libraries is None:
        try:
            from threadpoolctl import ThreadpoolController
        except ImportError:
            _libraries = []
        else:
            found = []
            for library in ThreadpoolController().lib_controllers:
                if library.user_api != "blas":
                    continue
                direct = None
                if library.internal_api == "openblas" and library.threading_layer == "pthreads":
                    direct = _openblas_functions(library)
                found.append(direct or (library.get_num_threads, library.set_num_threads))
            _libraries = found
    return _libraries


@contextlib.contextmanager
def one_blas_thread() -> Iterator[None]:
    """Run the BLAS products inside the block on the calling thread."""
    global _inside
    with _lock:
        if _inside == 0:
            for get, set_ in _blas_libraries():
                threads = get()
                if threads is not None and threads != 1:
                    set_(1)
                    _restore.append((set_, threads))
        _inside += 1
    try:
        yield
    finally:
        with _lock:
            _inside -= 1
            if _inside == 0:
                while _restore:
                    set_, threads = _restore.pop()
                    set_(threads)
