"""``DataFrame.tavrin``: the indicator as a pandas accessor.

Registered when the package is imported, without importing pandas for it:
at once if pandas is already loaded, else as soon as it is::

    import tavrin_strength
    result = bars.tavrin.strength(signal_window=60)
"""

from __future__ import annotations

import importlib.abc
import importlib.machinery
import sys
import threading
import types
from collections.abc import Hashable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, SupportsIndex

if TYPE_CHECKING:
    import pandas as pd

NAME = "tavrin"


class StrengthAccessor:
    """``bars.tavrin.strength(...)`` is ``compute_strength(bars, ...)``."""

    def __init__(self, frame: pd.DataFrame) -> None:
        self._frame = frame

    def strength(
        self,
        signal_window: SupportsIndex = 60,
        *,
        columns: Mapping[str, Hashable] | None = None,
        sort: bool = False,
        date_format: str | None = None,
        components: bool | Literal["terms"] = False,
        dayfirst: bool | None = None,
        tz: str | None = None,
        append: bool = False,
        warmup: Literal["keep", "blank"] = "keep",
    ) -> pd.DataFrame:
        """:func:`tavrin_strength.compute_strength` of this frame.

        With ``append=True`` the computed columns (``Technical_Strength``,
        ``Technical_Strength_Signal``, and with ``components`` also
        ``Score``, ``ATR_14`` and the terms) are also added to this frame,
        in place, aligned on its index as pandas assigns a Series; an
        existing column of that name is replaced. A ``signal_window`` other
        than the default 60 is in the signal's name there
        (``Technical_Strength_Signal_30``), so that signals of several
        windows can stand side by side. With yfinance's columns they go
        under each ticker. The result, with its usual column names, is
        returned either way."""
        from tavrin_strength.computing import strength
        from tavrin_strength.preparing.options import Options

        options = Options.of(
            signal_window, columns=columns, sort=sort, date_format=date_format, components=components,
            dayfirst=dayfirst, tz=tz, warmup=warmup,
        )
        result = strength.compute(self._frame, options)
        if append:
            _append(self._frame, result, columns, _signal_name(options.window))
        return result


# The result's columns that are the caller's own input.
_INPUTS = ("Date", "Close")
SIGNAL = "Technical_Strength_Signal"
DEFAULT_WINDOW = 60


def _signal_name(window: int) -> str:
    """The signal's column in the caller's frame: its window named unless it
    is the default."""
    return SIGNAL if window == DEFAULT_WINDOW else f"{SIGNAL}_{window}"


def _append(
    frame: pd.DataFrame, result: pd.DataFrame, columns: Mapping[str, Hashable] | None, signal: str = SIGNAL
) -> None:
    import pandas as pd

    from tavrin_strength.preparing.tickers import ticker_levels

    def named(name: Hashable) -> Hashable:
        return signal if name == SIGNAL else name

    if not isinstance(frame.columns, pd.MultiIndex):
        for name in result.columns:
            if name not in _INPUTS:
                frame[named(name)] = result[name]
        return
    _, tickers = ticker_levels(frame, columns)
    names = list(frame.columns.unique(tickers))
    if len(names) == 1:
        parts = [(names[0], result)]
    else:
        label = result.columns[0]
        parts = [(ticker, result[result[label] == ticker]) for ticker in names]
    for ticker, part in parts:
        for name in part.columns:
            if name in _INPUTS or (len(names) > 1 and name == part.columns[0]):
                continue
            key: list[Hashable] = [named(name), named(name)]
            key[tickers] = ticker
            frame[(key[0], key[1])] = part[name]


def register() -> None:
    import pandas as pd

    if getattr(pd.DataFrame, NAME, None) is not StrengthAccessor:
        pd.api.extensions.register_dataframe_accessor(NAME)(StrengthAccessor)


class _Registering(importlib.abc.Loader):
    """pandas' own loader, registering the accessor once pandas has run."""

    def __init__(self, loader: importlib.abc.Loader) -> None:
        self._loader = loader

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> types.ModuleType | None:
        return self._loader.create_module(spec)

    def exec_module(self, module: types.ModuleType) -> None:
        # pandas keeps its real loader; this one only steps in once.
        module.__loader__ = self._loader
        if module.__spec__ is not None:
            module.__spec__.loader = self._loader
        self._loader.exec_module(module)
        _uninstall()
        try:
            register()
        except Exception as error:
            # Whatever goes wrong here must not fail the import of pandas.
            import warnings

            from tavrin_strength._common import TavrinWarning

            warnings.warn(f"DataFrame.{NAME} is not available: {error}", TavrinWarning, stacklevel=2)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._loader, name)


class _WhenPandasLoads(importlib.abc.MetaPathFinder):
    """Finds pandas with the finders after it, and wraps the loader."""

    def __init__(self) -> None:
        # A finder that itself asks the others (as a wrapper around
        # sys.meta_path does) would otherwise bring the question back here.
        self._asking = threading.local()

    def find_spec(
        self, fullname: str, path: Sequence[str] | None, target: types.ModuleType | None = None
    ) -> importlib.machinery.ModuleSpec | None:
        if fullname != "pandas" or getattr(self._asking, "now", False):
            return None
        self._asking.now = True
        try:
            for finder in list(sys.meta_path):
                if finder is self or not hasattr(finder, "find_spec"):
                    continue
                spec: importlib.machinery.ModuleSpec | None = finder.find_spec(fullname, path, target)
                if spec is not None:
                    if spec.loader is not None and hasattr(spec.loader, "exec_module"):
                        spec.loader = _Registering(spec.loader)
                    return spec
            return None
        finally:
            self._asking.now = False


_HOOK = _WhenPandasLoads()


def _uninstall() -> None:
    if _HOOK in sys.meta_path:
        sys.meta_path.remove(_HOOK)


def install() -> None:
    if sys.modules.get("pandas") is not None:
        register()
    elif _HOOK not in sys.meta_path:
        sys.meta_path.insert(0, _HOOK)
