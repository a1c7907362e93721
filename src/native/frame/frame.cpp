#include "frame/frame.hpp"

#include <array>

namespace tavrin::frame {

namespace {

// Room for the receiver and the widest call the body makes.
constexpr std::size_t kMaxArgs = 6;

Ref vectorcall_method(S name, PyObject* self, std::initializer_list<PyObject*> args,
                      PyObject* kwnames) noexcept {
  std::array<PyObject*, kMaxArgs + 1> stack{};
  stack[0] = self;
  std::size_t n = 1;
  for (PyObject* a : args) stack[n++] = a;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::size_t npos = n - static_cast<std::size_t>(nkw);
  return Ref::steal(PyObject_VectorcallMethod(
      str(name), stack.data(), npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace

Ref attr(PyObject* obj, S name) noexcept { return Ref::steal(PyObject_GetAttr(obj, str(name))); }

Ref call_method(PyObject* obj, S name, std::initializer_list<PyObject*> args,
                PyObject* kwnames) noexcept {
  return vectorcall_method(name, obj, args, kwnames);
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames) noexcept {
  // One spare slot in front lets the callee prepend a bound receiver in place.
  std::array<PyObject*, kMaxArgs + 1> stack{};
  std::size_t n = 1;
  for (PyObject* a : args) stack[n++] = a;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::size_t npos = n - 1 - static_cast<std::size_t>(nkw);
  return Ref::steal(PyObject_Vectorcall(callable, stack.data() + 1,
                                        npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

Ref copy(PyObject* df) noexcept { return call_method(df, S::copy, {}); }

int has_column(PyObject* df, PyObject* name) noexcept {
  Ref columns = attr(df, S::columns);
  if (!columns) return -1;
  return PySequence_Contains(columns.get(), name);
}

Ref column(PyObject* table, PyObject* name) noexcept {
  return Ref::steal(PyObject_GetItem(table, name));
}

int set_column(PyObject* df, PyObject* name, PyObject* value) noexcept {
  // pandas tells a chained assignment (df[a][b] = v) from a plain one by the
  // table's reference count. Python code storing into a local holds one more
  // reference on its evaluation stack than this call does; hold it too, or
  // every column set warns.
  Ref stack_ref = Ref::borrow(df);
  return PyObject_SetItem(stack_ref.get(), name, value);
}

Ref rolling_mean(PyObject* series, PyObject* window) noexcept {
  Ref rolling = call_method(series, S::rolling, {window});
  if (!rolling) return {};
  return call_method(rolling.get(), S::mean, {});
}

Ref select(PyObject* df, const S* names, std::size_t count) noexcept {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return {};
  for (std::size_t i = 0; i < count; ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(str(names[i])));
  return Ref::steal(PyObject_GetItem(df, list.get()));
}

}  // namespace tavrin::frame
