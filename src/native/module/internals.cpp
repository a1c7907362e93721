// tavrin_strength._internals: what the package itself needs of the native
// code beyond _compute_strength, kept out of that module's namespace. It lives
// in the same shared object, so that it shares the loaded module's state, and
// is loaded from that file under its own name (tavrin_strength/_native.py).
#include "core/ref.hpp"
#include "module/entry.hpp"

namespace tavrin::internals {

namespace {

PyMethodDef methods[] = {
    {"compute_components", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry::call_components)),
     METH_FASTCALL | METH_KEYWORDS,
     "compute_components(df, signal_window=60)\n--\n\n"
     "_compute_strength's result with two more columns: Score, the bounded score\n"
     "exactly as summed before it is scaled, and ATR_14, the ATR that scales it."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_internals", nullptr, 0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tavrin::internals

PyMODINIT_FUNC PyInit__internals(void) { return PyModuleDef_Init(&tavrin::internals::module_def); }
