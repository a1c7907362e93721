#include "module/body.hpp"

#include "core/runner.hpp"
#include "enrichment/enrichment.hpp"
#include "scoring/scoring.hpp"

namespace tavrin {

namespace {

Ref compute(Runner& body, PyObject* price_table, PyObject* signal_window,
            bool components) noexcept {
  frame::WorkingCopy df = enrichment::working_copy(body, price_table);
  if (!df) return {};
  if (!enrichment::add_atr_and_averages(body, df)) return {};
  if (!enrichment::add_supertrends(body, df)) return {};
  Ref macd;
  if (!enrichment::add_momentum(body, df, macd)) return {};
  scoring::Strength strength = scoring::score(body, df);
  if (!strength) return {};
  return scoring::finish(body, df, strength, signal_window, components);
}

}  // namespace

Ref run_body(PyObject* df, PyObject* signal_window, int& failed_line, bool components) noexcept {
  Runner body;
  Ref result = compute(body, df, signal_window, components);
  if (!result) failed_line = body.line();
  return result;
}

}  // namespace tavrin
