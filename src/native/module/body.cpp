/*
 * Turns a price table and a signal window into the strength result by one of two routes. run_body
 * goes through a Runner: compute copies the table, tries the fused pass when no extra columns are
 * asked for, and otherwise adds the indicator columns in order, scores them and builds the result.
 * run_unloaded uses no Runner and gives up, with `served` false, as soon as the table or the
 * process does not suit the kernels.
 */
#include "module/body.hpp"

#include "core/errors.hpp"
#include "core/runner.hpp"
#include "frame/frame.hpp"
#include "enrichment/enrichment.hpp"
#include "libraries/libraries.hpp"
#include "scoring/scoring.hpp"

namespace tavrin {

namespace {

Ref compute(Runner& body, PyObject* price_table, PyObject* signal_window,
            const frame::Shape& shape, bool components, bool terms) noexcept {
  frame::WorkingCopy df = enrichment::working_copy(body, price_table);
  if (!df) return {};
  // Where every statement would go to a kernel and the result is built from
  // the copy's blocks, all of them run as one pass (the working copy then
  // never holds the indicator columns, which nothing could have seen).
  if (!components) {
    // Stays declined when the kernels do not serve this index, since fused is then not called.
    // Neither test below matches in that case, and the statements run one by one on the same copy.
    Fast outcome = Fast::declined;
    Ref result = body.at(Stmt::atr, [&] {
      const bool served = df.native() && libraries::kernels_serve(df.native_index(), false);
      return served ? scoring::fused(df, signal_window, shape, outcome) : Ref();
    });
    if (outcome == Fast::taken) return result;
    if (outcome == Fast::failed) return {};
  }
  if (!enrichment::add_atr_and_averages(body, df)) return {};
  if (!enrichment::add_supertrends(body, df)) return {};
  Ref macd;
  if (!enrichment::add_momentum(body, df, macd)) return {};
  scoring::Strength strength = scoring::score(body, df, terms);
  if (!strength) return {};
  return scoring::finish(body, df, strength, signal_window, shape, components, terms);
}

}  // namespace

Ref run_body(PyObject* df, PyObject* signal_window, int& failed_line, const frame::Shape& shape,
             bool components, bool terms) noexcept {
  Runner body;
  Ref result = compute(body, df, signal_window, shape, components, terms);
  if (!result) failed_line = body.line();
  return result;
}

Ref run_unloaded(PyObject* price_table, PyObject* signal_window, const frame::Shape& shape,
                 bool& served) noexcept {
  served = false;
  using libraries::Path;
  // The first question captures numpy and pandas if no load has.
  if (!libraries::may_stand_in(Path::table)) return {};
  const auto& types = libraries::types();
  // Exact type tests: a DataFrame subclass or a bool window is turned down here without an
  // exception, and the caller falls back to the module.
  if (!types.dataframe || Py_TYPE(price_table) != types.dataframe || !PyLong_CheckExact(signal_window))
    return {};
  frame::WorkingCopy df = frame::WorkingCopy::copy_of(price_table);
  if (!df) return {};
  for (S name : {S::Date, S::Open, S::High, S::Low, S::Close}) {
    int present = df.has_column(str(name));
    // Zero (no such column) and a negative answer both end the attempt.
    if (present <= 0) return {};
  }
  df.decide_native();
  if (!df.native()) return {};
  if (!libraries::kernels_serve(df.native_index(), true)) return {};
  Fast outcome;
  Ref fused = scoring::fused(df, signal_window, shape, outcome);
  if (outcome != Fast::declined) {
    served = outcome == Fast::taken;
    return fused;
  }
  outcome = enrichment::add_all_natively(df);
  if (outcome != Fast::taken) return {};
  Ref result = scoring::finish_natively(df, signal_window, shape, outcome);
  served = outcome == Fast::taken;
  return result;
}

}  // namespace tavrin
