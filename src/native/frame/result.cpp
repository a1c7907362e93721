#include "frame/result.hpp"

#include "core/errors.hpp"
#include "core/state.hpp"
#include "frame/frame.hpp"
#include "libraries/libraries.hpp"

#include <array>
#include <cstring>

namespace tavrin::frame {

namespace {

// The names the selection's pieces are reached by, as (identifier, text).
#define TAVRIN_RESULT_NAMES(X)                                                          \
  X(columns, "columns") X(values, "_values") X(dtype, "dtype") X(mgr, "_mgr")           \
  X(blknos, "blknos") X(blklocs, "blklocs") X(blocks, "blocks") X(get_loc, "get_loc")   \
  X(name, "name") X(can_consolidate, "_can_consolidate") X(validate_ndim, "_validate_ndim") \
  X(getitem_block_columns, "getitem_block_columns") X(new_mgr_locs, "new_mgr_locs")     \
  X(mgr_locs, "mgr_locs") X(copy, "copy") X(deep, "deep") X(reshape, "reshape")         \
  X(from_blocks, "from_blocks") X(axes, "axes") X(constructor_from_mgr, "_constructor_from_mgr") \
  X(finalize, "__finalize__") X(method, "method") X(take, "take")                        \
  X(set_is_copy, "_set_is_copy")

// Generated from the same list as kNameText, so an enumerator's value is also the index of its
// text; count_ must stay last because it sizes the names array.
enum class R : int {
#define TAVRIN_ENUM(id, text) id,
  TAVRIN_RESULT_NAMES(TAVRIN_ENUM)
#undef TAVRIN_ENUM
  count_
};

constexpr const char* kNameText[] = {
#define TAVRIN_TEXT(id, text) text,
    TAVRIN_RESULT_NAMES(TAVRIN_TEXT)
#undef TAVRIN_TEXT
};

// What the selection is made of in the pandas this was written against:
// found once per process, on first use, and kept. Missing pieces (another
// pandas) leave every result to the selection itself.
struct Parts {
  // Interned strings indexed by R. Like the other pointers here they are plain owned references,
  // so no static destructor touches Python objects after the interpreter has shut down.
  std::array<PyObject*, static_cast<int>(R::count_)> names{};
  PyObject* block_placement = nullptr;  // pandas._libs.internals.BlockPlacement
  PyObject* new_block_2d = nullptr;     // pandas.core.internals.blocks.new_block_2d
  PyObject* index_type = nullptr;       // pandas.Index
  PyObject* index_simple_new = nullptr; // pandas.Index._simple_new
  PyObject* np_array = nullptr;         // numpy.array
  PyObject* object_dtype = nullptr;     // numpy.dtype(object)
  PyObject* one = nullptr;
  PyObject* minus_one = nullptr;
  PyObject* kw_new_mgr_locs = nullptr, *kw_deep = nullptr, *kw_dtype = nullptr,
            *kw_name = nullptr, *kw_axes = nullptr, *kw_method = nullptr;
  bool tried = false;
  bool ready = false;
};
Parts parts;

PyObject* name(R r) noexcept { return parts.names[static_cast<int>(r)]; }

// module.<attribute>, or empty (no exception).
Ref member(const char* module, const char* attribute) noexcept {
  Ref m = Ref::steal(PyImport_ImportModule(module));
  Ref found = m ? Ref::steal(PyObject_GetAttrString(m.get(), attribute)) : Ref();
  if (!found) clear_error();
  return found;
}

// The trailing dot matters: "2.3.1" passes, while "2.30.0" differs at the fourth character and is
// refused.
bool version_is_2_3(PyObject* pandas) noexcept {
  Ref v = Ref::steal(PyObject_GetAttrString(pandas, "__version__"));
  const char* text = v && PyUnicode_Check(v.get()) ? PyUnicode_AsUTF8(v.get()) : nullptr;
  if (text == nullptr) return clear_error(), false;
  return std::strncmp(text, "2.3.", 4) == 0;
}

bool capture() noexcept {
  if (parts.tried) return parts.ready;
  // Set before any work, so a failed capture is not retried and later calls return ready, still
  // false.
  parts.tried = true;
  for (int i = 0; i < static_cast<int>(R::count_); ++i)
    if (!(parts.names[i] = PyUnicode_InternFromString(kNameText[i]))) return clear_error(), false;
  Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
  // The version is settled before the private modules are looked up, since their layout is tied to
  // it.
  if (!pandas || !version_is_2_3(pandas.get())) return clear_error(), false;
  Ref placement = member("pandas._libs.internals", "BlockPlacement");
  Ref new_block = member("pandas.core.internals.blocks", "new_block_2d");
  Ref index = member("pandas", "Index");
  // Fetched through the class, this classmethod comes already bound to Index, so build passes just
  // the values and the name.
  Ref simple_new = index ? Ref::steal(PyObject_GetAttrString(index.get(), "_simple_new")) : Ref();
  Ref array = member("numpy", "array");
  Ref dtype = member("numpy", "dtype");
  Ref object_dtype =
      dtype ? call(dtype.get(), {reinterpret_cast<PyObject*>(&PyBaseObject_Type)}) : Ref();
  if (!placement || !new_block || !index || !PyType_Check(index.get()) || !simple_new || !array ||
      !object_dtype)
    return clear_error(), false;
  // Each tuple names one keyword, which takes the last argument of a call: {rows, where} with
  // kw_new_mgr_locs becomes f(rows, new_mgr_locs=where).
  auto keyword = [](R r) { return PyTuple_Pack(1, name(r)); };
  parts.kw_new_mgr_locs = keyword(R::new_mgr_locs);
  parts.kw_deep = keyword(R::deep);
  parts.kw_dtype = keyword(R::dtype);
  parts.kw_name = keyword(R::name);
  parts.kw_axes = keyword(R::axes);
  parts.kw_method = keyword(R::method);
  parts.one = PyLong_FromLong(1);
  parts.minus_one = PyLong_FromLong(-1);
  if (!parts.kw_new_mgr_locs || !parts.kw_deep || !parts.kw_dtype || !parts.kw_name ||
      !parts.kw_axes || !parts.kw_method || !parts.one || !parts.minus_one)
    return clear_error(), false;
  // Ownership moves into parts only after every piece was obtained; until here an early return
  // lets the local Refs drop theirs.
  parts.block_placement = placement.release();
  parts.new_block_2d = new_block.release();
  parts.index_type = index.release();
  parts.index_simple_new = simple_new.release();
  parts.np_array = array.release();
  parts.object_dtype = object_dtype.release();
  parts.ready = true;
  return true;
}

Ref get(PyObject* obj, R r) noexcept { return Ref::steal(PyObject_GetAttr(obj, name(r))); }

// obj.<r>(*args), the last PyTuple_GET_SIZE(kwnames) of them by keyword.
Ref call_method(PyObject* obj, R r, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr) noexcept {
  // Room for the receiver and three arguments. There is no spare slot in front, so the offset flag
  // must not be passed. The positional count includes the receiver: __finalize__ with the table
  // and a method keyword has n = 3 and nkw = 1, giving 2.
  std::array<PyObject*, 4> stack{};
  stack[0] = obj;
  std::size_t n = 1;
  for (PyObject* a : args) stack[n++] = a;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  return Ref::steal(PyObject_VectorcallMethod(name(r), stack.data(),
                                              (n - static_cast<std::size_t>(nkw)), kwnames));
}

Ref slice(Py_ssize_t start) noexcept {
  Ref a = Ref::steal(PyLong_FromSsize_t(start));
  Ref b = a ? Ref::steal(PyLong_FromSsize_t(start + 1)) : Ref();
  return b ? Ref::steal(PySlice_New(a.get(), b.get(), nullptr)) : Ref();
}

// BlockPlacement(slice(k, k + 1))
Ref placement(Py_ssize_t k) noexcept {
  Ref s = slice(k);
  return s ? call(parts.block_placement, {s.get()}) : Ref();
}

// array[i] as a Py_ssize_t; -1 with the exception set on failure.
Py_ssize_t item(PyObject* array, Py_ssize_t i) noexcept {
  Ref v = Ref::steal(PySequence_GetItem(array, i));
  return v ? PyNumber_AsSsize_t(v.get(), PyExc_OverflowError) : -1;
}

// PyList_SET_ITEM takes over a reference, so each item gets a new one; items must not be null.
Ref list_of(std::initializer_list<PyObject*> items) noexcept {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyList_SET_ITEM(list.get(), i++, Py_NewRef(item));
  return list;
}

int truth(PyObject* obj, R r) noexcept {
  Ref v = get(obj, r);
  return v ? PyObject_IsTrue(v.get()) : -1;
}

}  // namespace

// Must run before the computed columns are added, while the table's only reference is the working
// copy's. The cheap tests come before capture(), so a table that cannot qualify does not trigger
// the imports.
Result Result::plan(WorkingCopy& df) noexcept {
  Result out;
  PyObject* table = df.table();
  // Only this call holds the copy, and only pandas' own copy made its blocks.
  if (!df.native() || !df.untouched() || Py_REFCNT(table) != 1 || !capture()) return out;
  // Serves failed calls and plain mismatches alike: it drops a pending exception and returns a
  // fresh Result, so a half-filled out is not handed back.
  auto doubt = [] {
    clear_error();
    return Result();
  };
  Ref columns = get(table, R::columns);
  if (!columns) return doubt();
  // An object-dtype Index: inserting two strings keeps it one, and a take
  // gives an Index of the same kind.
  if (Py_TYPE(columns.get()) != reinterpret_cast<PyTypeObject*>(parts.index_type)) return out;
  Ref labels = get(columns.get(), R::values);
  if (!labels || Py_TYPE(labels.get()) != libraries::types().ndarray)
    return doubt();
  Ref dtype = get(labels.get(), R::dtype);
  // Compared by pointer with numpy's shared object dtype; an equal but distinct dtype object
  // counts as a doubt.
  if (!dtype || dtype.get() != parts.object_dtype) return doubt();
  // A computed column the table already has is replaced in place, not added.
  for (S added : {S::Technical_Strength, S::Technical_Strength_Signal}) {
    int has = PySequence_Contains(columns.get(), str(added));
    // Both 1 (present) and -1 (the test failed) end the plan.
    if (has != 0) return doubt();
  }
  Py_ssize_t ncols = PyObject_Length(columns.get());
  Ref manager = get(table, R::mgr);
  // blknos gives the block holding each column and blklocs the row within that block. If Date sits
  // alone in block 0 and Open, High, Low, Close fill block 1, Close at position 4 has blkno 1 and
  // blkloc 3.
  Ref blknos = manager ? get(manager.get(), R::blknos) : Ref();
  Ref blklocs = blknos ? get(manager.get(), R::blklocs) : Ref();
  Ref blocks = blklocs ? get(manager.get(), R::blocks) : Ref();
  if (ncols < 0 || !blocks || !PyTuple_Check(blocks.get())) return doubt();
  Source* sources[] = {&out.date_, &out.close_};
  S names[] = {S::Date, S::Close};
  for (int k = 0; k < 2; ++k) {
    Ref found = call_method(columns.get(), R::get_loc, {str(names[k])});
    // get_loc returns a slice or a mask for a duplicated label, so requiring an exact int also
    // rejects repeated Date or Close columns.
    if (!found || !PyLong_CheckExact(found.get())) return doubt();
    Py_ssize_t loc = PyLong_AsSsize_t(found.get());
    // A -1 from one step skips the next, so no lookup runs with an exception pending. The upper
    // bound is tested below because PyTuple_GET_ITEM does no range check.
    Py_ssize_t blkno = loc < 0 ? -1 : item(blknos.get(), loc);
    Py_ssize_t blkloc = blkno < 0 ? -1 : item(blklocs.get(), loc);
    if (blkloc < 0 || blkno >= PyTuple_GET_SIZE(blocks.get())) return doubt();
    Source& s = *sources[k];
    // A reference of its own keeps the block alive until build, whatever happens to the table's
    // block tuple.
    s.block = Ref::borrow(PyTuple_GET_ITEM(blocks.get(), blkno));
    s.loc = blkloc;
    s.label = Ref::steal(PySequence_GetItem(labels.get(), loc));
    // pandas slices a block it can consolidate or one that checks its
    // dimensions; any other (a one-column extension block) it copies shallowly.
    int consolidates = truth(s.block.get(), R::can_consolidate);
    // Asked only after a clear no; a failed first test (-1) yields 0 here and is caught by the
    // next line.
    int validates = consolidates == 0 ? truth(s.block.get(), R::validate_ndim) : 0;
    if (!s.label || consolidates < 0 || validates < 0) return doubt();
    s.view = consolidates || validates;
  }
  // Two columns of one block come out of the selection as one block.
  if (out.date_.block.get() == out.close_.block.get()) return Result();
  out.columns_name_ = get(columns.get(), R::name);
  if (!out.columns_name_) return doubt();
  // Kept for build, which needs the manager's class; the column count tells it where inserted
  // columns would have gone.
  out.manager_ = std::move(manager);
  out.columns_ = ncols;
  return out;
}

bool close_fits(const Shape& shape, Py_ssize_t rows) noexcept {
  Py_ssize_t given = PyObject_Length(shape.close);
  if (given < 0) return false;
  if (given == rows) return true;
  PyErr_Format(PyExc_ValueError, "close has %zd values for a table of %zd rows", given, rows);
  return false;
}

Ref dates_index(WorkingCopy& df, const Shape& shape) noexcept {
  // pandas as the libraries' capture found it; imported, should no capture
  // have been made yet.
  PyObject* captured = libraries::types().pandas;
  Ref pandas = captured ? Ref::borrow(captured) : Ref::steal(PyImport_ImportModule("pandas"));
  Ref type = pandas ? Ref::steal(PyObject_GetAttrString(pandas.get(), "DatetimeIndex")) : Ref();
  Ref dates = type ? df.column(S::Date) : Ref();
  if (!dates) return {};
  Ref args = Ref::steal(PyTuple_Pack(1, dates.get()));
  Ref kwargs = args ? Ref::steal(Py_BuildValue("{s:O}", "name",
                                               shape.index_name ? shape.index_name : Py_None))
                    : Ref();
  return kwargs ? Ref::steal(PyObject_Call(type.get(), args.get(), kwargs.get())) : Ref();
}

Ref Result::build(WorkingCopy& df, const Column& scaled, const Column& signal,
                  const Shape& shape) noexcept {
  PyObject* table = df.table();
  // The given index is read first: it reads the Date column of the copy.
  Ref index = shape.zone ? dates_index(df, shape) : Ref::borrow(df.native_index());
  if (!index) return {};
  const Py_ssize_t first = shape.date_index ? 1 : 0;  // Date's place, when it has one
  const Py_ssize_t width = 4 - first;
  Ref blocks = Ref::steal(PyList_New(width));
  if (!blocks) return {};
  // Date and Close: as the selection's take leaves them, placed first and
  // second; the caller's Close as assigning it leaves it.
  const Source* sources[] = {&date_, &close_};
  for (Py_ssize_t k = first; k < 2; ++k) {
    const Source& s = *sources[k];
    Ref where = placement(k - first);
    if (!where) return {};
    Ref block;
    if (k == 1 && shape.close) {
      if (!close_fits(shape, df.rows())) return {};
      Ref copied = call_method(shape.close, R::copy, {});
      Ref values =
          copied ? call_method(copied.get(), R::reshape, {parts.one, parts.minus_one}) : Ref();
      block = values ? call(parts.new_block_2d, {values.get(), where.get()}) : Ref();
    } else if (s.view) {
      Ref rows = slice(s.loc);
      if (!rows) return {};
      block = call_method(s.block.get(), R::getitem_block_columns, {rows.get(), where.get()},
                          parts.kw_new_mgr_locs);
    } else {
      block = call_method(s.block.get(), R::copy, {Py_False}, parts.kw_deep);
      if (block && PyObject_SetAttr(block.get(), name(R::mgr_locs), where.get()) < 0) return {};
    }
    if (!block) return {};
    PyList_SET_ITEM(blocks.get(), k - first, block.release());
  }
  // The computed columns: each the block an insert makes of its array (put
  // after the copy's columns), then the one-column slice the take makes of it.
  const Column* computed[] = {&scaled, &signal};
  for (Py_ssize_t k = 0; k < 2; ++k) {
    Ref values = call_method(computed[k]->owner.get(), R::reshape, {parts.one, parts.minus_one});
    Ref at_end = values ? placement(columns_ + k) : Ref();
    Ref inserted = at_end ? call(parts.new_block_2d, {values.get(), at_end.get()}) : Ref();
    Ref start = inserted ? slice(0) : Ref();
    Ref where = start ? placement(2 - first + k) : Ref();
    Ref block = where ? call_method(inserted.get(), R::getitem_block_columns,
                                    {start.get(), where.get()}, parts.kw_new_mgr_locs)
                      : Ref();
    if (!block) return {};
    PyList_SET_ITEM(blocks.get(), 2 - first + k, block.release());
  }
  Ref labels = shape.date_index
                   ? list_of({close_.label.get(), str(S::Technical_Strength),
                              str(S::Technical_Strength_Signal)})
                   : list_of({date_.label.get(), close_.label.get(), str(S::Technical_Strength),
                              str(S::Technical_Strength_Signal)});
  Ref array = labels ? call(parts.np_array, {labels.get(), parts.object_dtype}, parts.kw_dtype)
                     : Ref();
  Ref columns = array ? call(parts.index_simple_new, {array.get(), columns_name_.get()},
                             parts.kw_name)
                      : Ref();
  Ref axes = columns ? list_of({columns.get(), index.get()}) : Ref();
  Ref manager = axes ? call_method(reinterpret_cast<PyObject*>(Py_TYPE(manager_.get())),
                                   R::from_blocks, {blocks.get(), axes.get()})
                     : Ref();
  Ref manager_axes = manager ? get(manager.get(), R::axes) : Ref();
  Ref frame = manager_axes ? call_method(table, R::constructor_from_mgr,
                                         {manager.get(), manager_axes.get()}, parts.kw_axes)
                           : Ref();
  if (!frame) return {};
  frame = call_method(frame.get(), R::finalize, {table, name(R::take)}, parts.kw_method);
  if (!frame) return {};
  Ref marked = call_method(frame.get(), R::set_is_copy, {table});
  if (!marked) return {};
  return frame;
}

}  // namespace tavrin::frame
