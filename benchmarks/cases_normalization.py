import numpy as np

from _drem import normalization
from bench import Case


def _normalize(m: np.ndarray) -> np.ndarray:
    norms = np.linalg.norm(m, axis=1, keepdims=True)
    usable = np.isfinite(norms) & (norms > 0)
    return np.where(usable, m / np.where(usable, norms, 1.0), 0.0)


def _scale(m: np.ndarray) -> np.ndarray:
    norms = np.linalg.norm(m, axis=1)
    largest = norms[np.isfinite(norms)].max(initial=0.0)
    return m / largest if largest > 0 else m.copy()


def _normalize_plain(m: np.ndarray) -> np.ndarray:
    # Enough when no row holds NaN or inf.
    n = np.linalg.norm(m, axis=1, keepdims=True)
    return np.divide(m, n, out=np.zeros_like(m), where=n > 0)


def _finite_networks() -> np.ndarray:
    # 1225 connections = 50 codes; 5% zero rows.
    m = np.random.default_rng(1).normal(size=(20000, 1225))
    m[::20] = 0.0
    return m


def _networks() -> np.ndarray:
    # 1225 connections = 50 codes; a few zero rows and rows holding NaN.
    m = np.random.default_rng(0).normal(size=(20000, 1225))
    m[::100] = 0.0
    m[50::1000, 7] = np.nan
    return m


def _close(a: np.ndarray, b: np.ndarray) -> None:
    # Row norms may be summed in a different order.
    np.testing.assert_allclose(a, b, rtol=1e-13, atol=0)


def cases() -> list[Case]:
    m, finite = _networks(), _finite_networks()
    return [
        Case("normalize_networks(20000x1225, 5% zero rows) vs norm + divide(where=)",
             lambda: normalization.normalize_networks(finite), lambda: _normalize_plain(finite),
             check=_close, repeats=7, target=0.8),
        Case("normalize_networks(20000x1225, NaN rows) vs NumPy", lambda: normalization.normalize_networks(m),
             lambda: _normalize(m), check=_close, repeats=7),
        Case("scale_networks(20000x1225) vs NumPy", lambda: normalization.scale_networks(m),
             lambda: _scale(m), check=_close, repeats=7),
    ]
