/*
 * Copies the price table, looks for the required columns in the copy and settles the native choice
 * once they are all there. The copy, the list, each column test and the raise go through body.at
 * under their own Stmt. A failure returns an empty WorkingCopy with the Python exception set.
 */
#include "core/state.hpp"
#include "enrichment/enrichment.hpp"
#include "frame/frame.hpp"

namespace tavrin::enrichment {

namespace {

constexpr S kRequired[] = {S::Date, S::Open, S::High, S::Low, S::Close};

// raise ValueError("Missing column: " + col), with the ValueError found at load.
void raise_missing(PyObject* col) noexcept {
  Ref text = Ref::steal(PyObject_Str(col));
  // If this or a later step fails, its own exception stays pending in place of the ValueError.
  if (!text) return;
  Ref message = Ref::steal(PyUnicode_Concat(str(S::missing_column), text.get()));
  if (!message) return;
  Ref error = Ref::steal(PyObject_CallOneArg(state::value_error, message.get()));
  if (!error) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

}  // namespace

frame::WorkingCopy working_copy(Runner& body, PyObject* price_table) noexcept {
  frame::WorkingCopy df =
      body.at(Stmt::copy, [&] { return frame::WorkingCopy::copy_of(price_table); });
  if (!df) return df;
  Ref required_cols = body.at(Stmt::required_cols, [] { return Ref::steal(PyList_New(0)); });
  if (!required_cols) return {};
  // Order decides which name is reported: with Open and Close both missing, the loop stops at
  // Open.
  for (S name : kRequired)
    if (PyList_Append(required_cols.get(), str(name)) < 0) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(required_cols.get()); ++i) {
    PyObject* col = PyList_GET_ITEM(required_cols.get(), i);
    int present = body.at(Stmt::has_column, [&] { return df.has_column(col); });
    if (present < 0) return {};
    if (!present) {
      body.at(Stmt::missing_column, [&] { raise_missing(col); });
      return {};
    }
  }
  df.decide_native();
  return df;
}

}  // namespace tavrin::enrichment
