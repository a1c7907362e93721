/*
 * Defines a heap type whose instances look like a plain Python function while their calls run
 * native code. A fast call goes through the vectorcall pointer in the object, the generic slot
 * through entry::call_generic, and the getset table exposes the object's fields under a plain
 * function's attribute names. ensure_type() and ensure_code() each store one object in state, and
 * both must have succeeded before create() is used. Instances are garbage collected, so a new
 * owned field also has to be added to traverse, clear and create.
 */
#include "module/function.hpp"

#include "core/identity.hpp"
#include "core/state.hpp"
#include "core/statements.hpp"
#include "core/traceback.hpp"
#include "module/entry.hpp"

#include <cstddef>
#include <utility>

namespace tavrin::function {

namespace {


struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;
  PyObject* kwdefaults;
  PyObject* annotations;
  PyObject* globals;
  PyObject* code;
  PyObject* dict;
  PyObject* weakrefs;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// --- the type ----------------------------------------------------------------

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// The type is visited because each instance of a heap type owns a reference to it. The weakref
// list is left out, as it holds no owned references.
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  FunctionObject* f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->globals);
  Py_VISIT(f->code);
  Py_VISIT(f->dict);
  return 0;
}

int clear(PyObject* self) noexcept {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  Py_CLEAR(f->dict);
  return 0;
}

// Order matters: untracking first keeps the collector from traversing a half-cleared object, weak
// references are cleared while the fields are still intact, and the type, read up front, is
// released last because tp_free is reached through it.
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
  clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<native function %U at %p>", as_function(self)->qualname, self);
}

// Pickled by reference, as plain functions are.
PyObject* reduce(PyObject* self, PyObject*) noexcept {
  // A string result tells pickle to store a global name, looked up in the object's __module__, so
  // changing __qualname__ changes what is looked up.
  return Py_NewRef(as_function(self)->qualname);
}

// Attribute access: each field reads as the slot holds it; the setters check
// what a plain function's setters check.
template <PyObject* FunctionObject::*Field>
PyObject* get_field(PyObject* self, void*) noexcept {
  PyObject* v = as_function(self)->*Field;
  return Py_NewRef(v ? v : Py_None);
}

enum class Accept { str, any, tuple_or_none, dict_or_none };

template <PyObject* FunctionObject::*Field, Accept kind>
int set_field(PyObject* self, PyObject* value, void* closure) noexcept {
  const char* attr = static_cast<const char*>(closure);
  // A null value means the attribute is being deleted. String attributes refuse that; for the
  // others it equals assigning None.
  if (value == nullptr) {
    if (kind == Accept::str) {
      PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
      return -1;
    }
    value = Py_None;
  }
  bool ok = true;
  const char* want = "";
  switch (kind) {
    case Accept::str: ok = PyUnicode_Check(value); want = "a string object"; break;
    case Accept::tuple_or_none: ok = value == Py_None || PyTuple_Check(value); want = "a tuple"; break;
    case Accept::dict_or_none: ok = value == Py_None || PyDict_Check(value); want = "a dict"; break;
    case Accept::any: break;
  }
  if (!ok) {
    PyErr_Format(PyExc_TypeError, "%s must be set to %s", attr, want);
    return -1;
  }
  // None is stored as null for the tuple and dict kinds, but kept as an object for Accept::any.
  PyObject* replacement = (value == Py_None && kind != Accept::any) ? nullptr : Py_NewRef(value);
  // The new value is in the slot before the old one is released, since releasing can run Python
  // code that reads this attribute.
  Py_XDECREF(std::exchange(as_function(self)->*Field, replacement));
  return 0;
}

PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) noexcept {
  FunctionObject* f = as_function(self);
  // Deleting __annotations__ or setting it to None leaves null; the next read makes an empty
  // dictionary and stores it, so that edits to it persist.
  if (f->annotations == nullptr && (f->annotations = PyDict_New()) == nullptr) return nullptr;
  return Py_NewRef(f->annotations);
}

#define TAVRIN_RW(attr, field, kind)                                                   \
  {attr, get_field<&FunctionObject::field>, set_field<&FunctionObject::field, kind>, \
   nullptr, const_cast<char*>(attr)}
#define TAVRIN_RO(attr, field) {attr, get_field<&FunctionObject::field>, nullptr, nullptr, nullptr}

PyGetSetDef getset[] = {
    TAVRIN_RW("__name__", name, Accept::str),
    TAVRIN_RW("__qualname__", qualname, Accept::str),
    TAVRIN_RW("__module__", module, Accept::any),
    TAVRIN_RW("__doc__", doc, Accept::any),
    TAVRIN_RW("__defaults__", defaults, Accept::tuple_or_none),
    TAVRIN_RW("__kwdefaults__", kwdefaults, Accept::dict_or_none),
    {"__annotations__", get_annotations,
     set_field<&FunctionObject::annotations, Accept::dict_or_none>, nullptr,
     const_cast<char*>("__annotations__")},
    TAVRIN_RO("__globals__", globals),
    TAVRIN_RO("__code__", code),
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef TAVRIN_RW
#undef TAVRIN_RO

// PyType_FromSpec recognises these three names and copies the offsets into the type; without them
// the fast call, instance attributes and weak references would not work.
PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(entry::call_generic)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// With the method-descriptor flag the interpreter can call the function as a method by passing the
// instance as first argument, without making a bound method.
PyType_Spec spec = {
    identity::kFunctionType,
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

}  // namespace

int ensure_type() noexcept {
  if (state::function_type) return 0;
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return -1;
  state::function_type = reinterpret_cast<PyTypeObject*>(type);
  return 0;
}

int ensure_code() noexcept {
  if (state::code) return 0;
  // PyCode_NewEmpty takes only file, name and first line, and code objects are immutable, so a
  // second one is made through the object's replace method with the argument data filled in.
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(
      PyCode_NewEmpty(identity::kFile, identity::kFunction, line_of(Stmt::signature))));
  if (!empty) return -1;
  // Parameters come first, as a co_argcount of 2 marks the first two names as arguments and leaves
  // the other five as locals; co_nlocals must equal the tuple's length of 7.
  Ref varnames = Ref::steal(PyTuple_Pack(7, str(S::df), str(S::signal_window),
                                         str(S::required_cols), str(S::col), str(S::w),
                                         str(S::macd), str(S::strength)));
  if (!varnames) return -1;
  Ref replace = Ref::steal(PyObject_GetAttr(empty.get(), str(S::replace)));
  if (!replace) return -1;
  Ref no_args = Ref::steal(PyTuple_New(0));
  Ref fields = Ref::steal(PyDict_New());
  Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
  Ref two = Ref::steal(PyLong_FromLong(2));
  Ref seven = Ref::steal(PyLong_FromLong(7));
  if (!no_args || !fields || !flags || !two || !seven) return -1;
  if (PyDict_SetItem(fields.get(), str(S::co_argcount), two.get()) < 0 ||
      PyDict_SetItem(fields.get(), str(S::co_nlocals), seven.get()) < 0 ||
      PyDict_SetItem(fields.get(), str(S::co_varnames), varnames.get()) < 0 ||
      PyDict_SetItem(fields.get(), str(S::co_qualname), str(S::func_name)) < 0 ||
      PyDict_SetItem(fields.get(), str(S::co_flags), flags.get()) < 0)
    return -1;
  state::code = PyObject_Call(replace.get(), no_args.get(), fields.get());
  return state::code ? 0 : -1;
}

Ref create(PyObject* annotations) noexcept {
  // PyObject_GC_New leaves the fields uninitialised, so each one is set, the unused ones to null,
  // before the object is tracked; a collection would otherwise follow garbage pointers. It also
  // takes the reference to the type that dealloc gives back.
  FunctionObject* f = PyObject_GC_New(FunctionObject, state::function_type);
  if (f == nullptr) return {};
  f->vectorcall = entry::call_vectorcall;
  f->name = Py_NewRef(str(S::func_name));
  f->qualname = Py_NewRef(str(S::func_name));
  f->module = Py_NewRef(str(S::module_name));
  f->doc = Py_NewRef(Py_None);
  f->defaults = Py_NewRef(state::defaults);
  f->kwdefaults = nullptr;
  f->annotations = Py_NewRef(annotations);
  f->globals = Py_NewRef(state::namespace_dict());
  f->code = Py_NewRef(state::code);
  f->dict = nullptr;
  f->weakrefs = nullptr;
  PyObject_GC_Track(f);
  return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace tavrin::function
