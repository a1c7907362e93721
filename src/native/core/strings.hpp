// The module's names and numbers: every string it interns at load and every
// number it creates, as tables the rest of the code indexes by enum. The added
// columns' names come from columns.def, so that their list is written once.
#pragma once

#include "core/identity.hpp"
#include "core/ref.hpp"

#include <cstdint>

namespace tavrin {

// Every string the module uses but the added columns' names (columns.def), as
// (identifier, text). Interned at load.
#define TAVRIN_STRINGS(X)                                                   \
  /* libraries and their aliases */                                         \
  X(numpy, "numpy") X(pandas, "pandas") X(vectorbt, "vectorbt")             \
  X(pandas_ta, "pandas_ta") X(np, "np") X(pd, "pd") X(vbt, "vbt") X(ta, "ta") \
  /* parameters and locals */                                               \
  X(df, "df") X(signal_window, "signal_window") X(required_cols, "required_cols") \
  X(col, "col") X(w, "w") X(macd, "macd") X(strength, "strength")           \
  /* attributes and keywords */                                             \
  X(copy, "copy") X(columns, "columns") X(ATR, "ATR") X(run, "run")         \
  X(atr, "atr") X(rolling, "rolling") X(mean, "mean")                       \
  X(supertrend, "supertrend") X(RSI_ind, "RSI") X(rsi, "rsi") X(MACD_ind, "MACD") \
  X(signal, "signal") X(Series, "Series") X(index, "index") X(where, "where") \
  X(window, "window") X(high, "high") X(low, "low") X(close, "close")       \
  X(length, "length") X(multiplier, "multiplier") X(add_note, "add_note")   \
  X(values, "values") X(engine, "engine")                                   \
  /* the internal calls' options of the result's shape */                   \
  X(dates, "dates") X(index_name, "index_name") X(mask_score, "mask_score") \
  /* required columns, and the columns taken from pandas_ta's tables */     \
  X(Date, "Date") X(Open, "Open") X(High, "High") X(Low, "Low")             \
  X(Close, "Close")                                                         \
  X(SUPERT_14_1_0, "SUPERT_14_1.0") X(SUPERT_10_3_0, "SUPERT_10_3.0")       \
  X(SMA_prefix, "SMA_") X(missing_column, "Missing column: ") X(Score, "Score") X(Terms, "Terms")   \
  /* function object and annotations */                                     \
  X(func_name, TAVRIN_FUNCTION) X(module_name, TAVRIN_FULL_NAME) \
  X(ann_frame, "pd.DataFrame") \
  X(ann_int, "int") X(return_, "return")                                    \
  X(ValueError, "ValueError") X(test_, "__test__") X(spec_, "__spec__") X(initializing_, "_initializing") \
  X(replace, "replace") X(co_argcount, "co_argcount") X(co_nlocals, "co_nlocals") \
  X(co_varnames, "co_varnames") X(co_qualname, "co_qualname") X(co_flags, "co_flags")

// Every number the module uses, as (identifier, C++ value, is-integer).
#define TAVRIN_NUMBERS(X)                                                   \
  X(f0_0, 0.0, false) X(f0_1, 0.1, false) X(f0_2, 0.2, false)               \
  X(f0_3, 0.3, false) X(f0_5, 0.5, false) X(f1_0, 1.0, false)               \
  X(f3_0, 3.0, false) X(f0_05, 0.05, false) X(fm0_1, -0.1, false)           \
  X(fm0_2, -0.2, false) X(fm0_3, -0.3, false) X(fm0_5, -0.5, false)         \
  X(fm0_05, -0.05, false)                                                   \
  X(i0, 0, true) X(i10, 10, true) X(i14, 14, true) X(i20, 20, true)         \
  X(i30, 30, true) X(i50, 50, true) X(i60, 60, true) X(i70, 70, true)       \
  X(i100, 100, true) X(i200, 200, true)

enum class S : std::uint8_t {
#define TAVRIN_ENUM(id, text) id,
  TAVRIN_STRINGS(TAVRIN_ENUM)
#undef TAVRIN_ENUM
#define TAVRIN_COLUMN(name, statement, reads, window) name,
#include "core/columns.def"
#undef TAVRIN_COLUMN
  count_
};

enum class N : std::uint8_t {
#define TAVRIN_ENUM(id, value, is_int) id,
  TAVRIN_NUMBERS(TAVRIN_ENUM)
#undef TAVRIN_ENUM
  count_
};

inline constexpr double kNumberValue[] = {
#define TAVRIN_VALUE(id, value, is_int) static_cast<double>(value),
    TAVRIN_NUMBERS(TAVRIN_VALUE)
#undef TAVRIN_VALUE
};

inline constexpr bool kNumberIsInt[] = {
#define TAVRIN_KIND(id, value, is_int) is_int,
    TAVRIN_NUMBERS(TAVRIN_KIND)
#undef TAVRIN_KIND
};

constexpr double value_of(N n) { return kNumberValue[static_cast<int>(n)]; }

// The integer constant of value `v`; count_ when there is none.
constexpr N int_constant(int v) {
  for (int i = 0; i < static_cast<int>(N::count_); ++i)
    if (kNumberIsInt[i] && kNumberValue[i] == v) return static_cast<N>(i);
  return N::count_;
}

namespace state {

inline PyObject* strings[static_cast<int>(S::count_)];
inline PyObject* numbers[static_cast<int>(N::count_)];

}  // namespace state

inline PyObject* str(S s) noexcept { return state::strings[static_cast<int>(s)]; }
inline PyObject* num(N n) noexcept { return state::numbers[static_cast<int>(n)]; }

}  // namespace tavrin
