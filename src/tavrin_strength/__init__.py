"""Technical-strength indicator for pandas price bars.

The computation lives in the native module ``tavrin_strength._tavrin_formula``;
it is imported on first use so that importing the package stays cheap (the
native module pulls in pandas, vectorbt and pandas_ta). The same holds for
matplotlib, tqdm and the process pool behind :func:`plot_strength` and
:func:`compute_many`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from tavrin_strength._many import SymbolError, compute_many
from tavrin_strength._plot import plot_strength

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["SymbolError", "compute_many", "compute_strength", "plot_strength"]
__version__ = "0.1.0"


def compute_strength(df: pd.DataFrame, signal_window: int = 60) -> pd.DataFrame:
    """Technical strength of one instrument's price bars.

    Parameters
    ----------
    df : pandas.DataFrame
        One row per bar, oldest first, with the columns ``Date``, ``Open``,
        ``High``, ``Low`` and ``Close``. Other columns are ignored.
    signal_window : int, default 60
        Number of rows in the rolling mean that makes
        ``Technical_Strength_Signal``. Must be an ``int`` (not a ``bool`` or
        a ``float``).

    Returns
    -------
    pandas.DataFrame
        A new frame with the same rows and index as ``df`` and the columns:

        ``Date``
            The input's ``Date``, unchanged.
        ``Close``
            The input's ``Close``, unchanged.
        ``Technical_Strength``
            ``score * ATR_14``: the fifteen-term score below, scaled by the
            14-bar average true range so that it reads in price units. It is
            missing (NaN) wherever the ATR is, i.e. in the first rows.
        ``Technical_Strength_Signal``
            Rolling mean of ``Technical_Strength`` over ``signal_window``
            rows. Missing in the first ``signal_window - 1`` rows and wherever
            the window contains a missing value.

    Raises
    ------
    ValueError
        ``"Missing column: <name>"`` when a required column is absent.
    TypeError
        For arguments of the wrong type, e.g. a ``signal_window`` that is
        not exactly an ``int``.

    Notes
    -----
    Indicators, all computed from the input columns:

    * ``ATR_14``: vectorbt ATR with window 14.
    * ``SMA_10``, ``SMA_20``, ``SMA_50``, ``SMA_100``, ``SMA_200``: simple
      moving averages of ``Close``.
    * ``Supertrend_14_1`` and ``Supertrend_10_3``: pandas_ta supertrend with
      (length 14, multiplier 1.0) and (length 10, multiplier 3.0).
    * ``RSI``: vectorbt RSI (default window 14); ``RSI_Signal`` is its
      20-row rolling mean.
    * ``MACD`` and ``MACD_Signal``: vectorbt MACD (12/26/9) line and signal.

    The score of a row starts at 0 and adds one value per term, in table
    order, in float64:

    ====  ============================  =====================  ===========================
    Term  Condition                     Added where it holds   Added where it does not
    ====  ============================  =====================  ===========================
    1     ``Close > SMA_10``            0.05                   -0.05
    2     ``SMA_10 > SMA_20``           0.1                    -0.1
    3     ``SMA_20 > SMA_50``           0.2                    -0.2
    4     ``SMA_50 > SMA_100``          0.3                    -0.3
    5     ``SMA_100 > SMA_200``         0.5                    -0.5
    6     ``RSI > 50``                  0.1                    -0.1
    7     ``RSI_Signal > 50``           0.2                    -0.2
    8     ``RSI > RSI_Signal``          0.1                    -0.1
    9     ``RSI > 70``                  -0.1                   0
    10    ``RSI < 30``                  0.1                    0
    11    ``MACD > MACD_Signal``        0.1                    -0.1
    12    ``MACD > 0``                  0.1                    -0.1
    13    ``MACD_Signal > 0``           0.2                    -0.2
    14    ``Close > Supertrend_14_1``   0.2                    -0.2
    15    ``Close > Supertrend_10_3``   0.2                    -0.2
    ====  ============================  =====================  ===========================

    The score lies between -2.35 and 2.35. A comparison with a missing value
    does not hold, so it adds the value of the last column: until the
    200-bar average exists, the score leans negative.
    """
    from tavrin_strength._tavrin_formula import _compute_strength

    return _compute_strength(df, signal_window)
