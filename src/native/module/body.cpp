#include "module/body.hpp"

#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/runner.hpp"
#include "core/state.hpp"
#include "frame/frame.hpp"
#include "enrichment/enrichment.hpp"
#include "libraries/libraries.hpp"
#include "scoring/scoring.hpp"

namespace tavrin {

namespace {

// What an indicator statement would look up now (vbt.<Indicator>.run,
// ta.supertrend), without raising: a lookup that fails leaves it to the
// statement, which raises on its own line.
Ref peek_callable(S alias, S member, bool run) noexcept {
  // Only the libraries as captured are read here: anything else bound to the
  // alias might see the lookup, which the statement makes itself.
  Ref module = names::peek(alias);
  if (!module || !libraries::is_captured_library(module.get(), alias == S::vbt)) return {};
  Ref found = frame::attr(module.get(), member);
  if (found && run) found = frame::attr(found.get(), S::run);
  if (!found) clear_error();
  return found;
}

// Every indicator statement and the score would have the kernels stand in
// for a table on this index: each callable the statements would look up is
// the library's own and the libraries' home says yes for each path.
bool statements_stand_aside(PyObject* index) noexcept {
  using libraries::Path;
  if (!libraries::may_score()) return false;
  const std::pair<Path, S> runs[] = {{Path::atr, S::ATR}, {Path::rsi, S::RSI_ind},
                                     {Path::macd, S::MACD_ind}};
  for (const auto& [path, name] : runs) {
    Ref run = peek_callable(S::vbt, name, true);
    if (!run || !libraries::may_stand_in_for_vbt(path, run.get())) return false;
  }
  Ref supertrend = peek_callable(S::ta, S::supertrend, false);
  return supertrend && libraries::may_stand_in_for_supertrend(supertrend.get(), index);
}

Ref compute(Runner& body, PyObject* price_table, PyObject* signal_window,
            bool components, bool terms) noexcept {
  frame::WorkingCopy df = enrichment::working_copy(body, price_table);
  if (!df) return {};
  // Where every statement would go to a kernel and the result is built from
  // the copy's blocks, all of them run as one pass (the working copy then
  // never holds the indicator columns, which nothing could have seen).
  if (!components) {
    Fast outcome = Fast::declined;
    Ref result = body.at(Stmt::atr, [&] {
      const bool served = df.native() && statements_stand_aside(df.native_index());
      return served ? scoring::fused(df, signal_window, outcome) : Ref();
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
  return scoring::finish(body, df, strength, signal_window, components, terms);
}

}  // namespace

bool kernels_serve(PyObject* index, bool unloaded) noexcept {
  using libraries::Path;
  if (unloaded) {
    bool ok = libraries::may_stand_in(Path::table);
    for (Path path : {Path::atr, Path::rsi, Path::macd, Path::supertrend})
      ok = ok && libraries::may_stand_in(path, index);
    return ok && libraries::may_score_unloaded();
  }
  if (state::create_constants() < 0) return false;
  return statements_stand_aside(index);
}

Ref run_body(PyObject* df, PyObject* signal_window, int& failed_line, bool components,
             bool terms) noexcept {
  Runner body;
  Ref result = compute(body, df, signal_window, components, terms);
  if (!result) failed_line = body.line();
  return result;
}

Ref run_unloaded(PyObject* price_table, PyObject* signal_window, bool& served) noexcept {
  served = false;
  using libraries::Path;
  // The first question captures numpy and pandas if no load has.
  if (!libraries::may_stand_in(Path::table)) return {};
  const auto& types = libraries::types();
  if (!types.dataframe || Py_TYPE(price_table) != types.dataframe || !PyLong_CheckExact(signal_window))
    return {};
  frame::WorkingCopy df = frame::WorkingCopy::copy_of(price_table);
  if (!df) return {};
  for (S name : {S::Date, S::Open, S::High, S::Low, S::Close}) {
    int present = df.has_column(str(name));
    if (present <= 0) return {};
  }
  df.decide_native();
  if (!df.native()) return {};
  if (!kernels_serve(df.native_index(), true)) return {};
  Fast outcome;
  Ref fused = scoring::fused(df, signal_window, outcome);
  if (outcome != Fast::declined) {
    served = outcome == Fast::taken;
    return fused;
  }
  outcome = enrichment::add_all_natively(df);
  if (outcome != Fast::taken) return {};
  Ref result = scoring::finish_natively(df, signal_window, outcome);
  served = outcome == Fast::taken;
  return result;
}

}  // namespace tavrin
