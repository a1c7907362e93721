// The whole-column table operations the body relies on, done by pandas and
// numpy through the interpreter. Each returns an empty Ref (or -1) with the
// library's exception set when the operation fails.
#pragma once

#include "core/ref.hpp"
#include "core/state.hpp"

#include <initializer_list>

namespace tavrin::frame {

Ref attr(PyObject* obj, S name) noexcept;

// obj.name(*args) with the keyword names of `kwnames` (a tuple or null) taking
// the last values of `args`.
Ref call_method(PyObject* obj, S name, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr) noexcept;
Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         PyObject* kwnames = nullptr) noexcept;

// df.copy()
Ref copy(PyObject* df) noexcept;
// name in df.columns, with `columns` fetched afresh: 1, 0, or -1 on error.
int has_column(PyObject* df, PyObject* name) noexcept;
// table[name]
Ref column(PyObject* table, PyObject* name) noexcept;
// df[name] = value
int set_column(PyObject* df, PyObject* name, PyObject* value) noexcept;
// series.rolling(window).mean()
Ref rolling_mean(PyObject* series, PyObject* window) noexcept;
// df[[names...]]
Ref select(PyObject* df, const S* names, std::size_t count) noexcept;

}  // namespace tavrin::frame
