// Names, texts and numbers created once at load and read by every call.
#pragma once

#include "frame/ref.hpp"

#include <cstdint>

namespace tavrin {

// Every string the module uses, as (identifier, text). Interned at load.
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
  X(signal, "signal") X(Series, "Series") X(DataFrame, "DataFrame")          \
  X(index, "index") X(where, "where") X(window, "window") X(high, "high")   \
  X(low, "low") X(close, "close") X(length, "length")                       \
  X(multiplier, "multiplier") X(add_note, "add_note") X(values, "values")   \
  X(empty, "empty") X(ndarray, "ndarray")                 \
  /* columns */                                                             \
  X(Date, "Date") X(Open, "Open") X(High, "High") X(Low, "Low")             \
  X(Close, "Close") X(ATR_14, "ATR_14") X(SMA_10, "SMA_10")                 \
  X(SMA_20, "SMA_20") X(SMA_50, "SMA_50") X(SMA_100, "SMA_100")             \
  X(SMA_200, "SMA_200") X(Supertrend_14_1, "Supertrend_14_1")               \
  X(Supertrend_10_3, "Supertrend_10_3") X(RSI, "RSI")                       \
  X(RSI_Signal, "RSI_Signal") X(MACD, "MACD") X(MACD_Signal, "MACD_Signal") \
  X(Technical_Strength, "Technical_Strength")                               \
  X(Technical_Strength_Signal, "Technical_Strength_Signal")                 \
  X(SUPERT_14_1_0, "SUPERT_14_1.0") X(SUPERT_10_3_0, "SUPERT_10_3.0")       \
  X(SMA_prefix, "SMA_") X(missing_column, "Missing column: ")               \
  /* function object and annotations */                                     \
  X(func_name, "_compute_strength") X(module_name, "tavrin_strength._tavrin_formula") \
  X(file_name, "tavrin_strength/_tavrin_formula") X(ann_frame, "pd.DataFrame") \
  X(ann_int, "int") X(return_, "return")                                    \
  X(ValueError, "ValueError") X(builtins_, "__builtins__") X(test_, "__test__") \
  X(spec_, "__spec__") X(initializing_, "_initializing")                    \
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

constexpr double value_of(N n) { return kNumberValue[static_cast<int>(n)]; }

namespace constants {
extern PyObject* strings[static_cast<int>(S::count_)];
extern PyObject* numbers[static_cast<int>(N::count_)];
extern PyObject* nan;              // float NaN, for lines a library left unset
extern PyObject* windows;          // (10, 20, 50, 100, 200)
extern PyObject* defaults;         // (60,)
extern PyObject* subclass_note;
// Keyword-name tuples of the calls the body makes.
extern PyObject* kw_window;        // ("window",)
extern PyObject* kw_supertrend;    // ("high", "low", "close", "length", "multiplier")
extern PyObject* kw_index;         // ("index",)

// Strings first, then the thirteen floats, then the ten integers.
int create() noexcept;
// The two constant tuples; they are made after ValueError is cached.
int create_tuples() noexcept;
}  // namespace constants

inline PyObject* str(S s) noexcept { return constants::strings[static_cast<int>(s)]; }
inline PyObject* num(N n) noexcept { return constants::numbers[static_cast<int>(n)]; }

}  // namespace tavrin
