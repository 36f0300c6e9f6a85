// The owner of an array handed to Python: a minimal type with the buffer
// protocol, made ready on first use (the module refuses sub-interpreters, so
// one static type serves the process).
#include "module/owned_array.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <new>

namespace quorvel_module {

namespace {

struct Owner {
    PyObject_HEAD
    void* storage;            // what holds the bytes, freed with the object
    void (*destroy)(void*);   // frees storage
    void* data;               // the bytes exported
    Py_ssize_t bytes;         // how many
};

int get_buffer(PyObject* self, Py_buffer* view, int flags) {
    auto* owner = reinterpret_cast<Owner*>(self);
    return PyBuffer_FillInfo(view, self, owner->data, owner->bytes, 0, flags);
}

void dealloc(PyObject* self) {
    auto* owner = reinterpret_cast<Owner*>(self);
    owner->destroy(owner->storage);
    Py_TYPE(self)->tp_free(self);
}

// Made ready once, under the interpreter lock (a plain function-local static
// could deadlock with another thread if making it ready ran Python code).
PyTypeObject* owner_type() {
    static PyBufferProcs buffer_procs = {get_buffer, nullptr};
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyTypeObject*> type;
    return type.call_once_and_store_result([] {
        static PyTypeObject owner = {PyVarObject_HEAD_INIT(nullptr, 0)};
        owner.tp_name = "quorvel.ArrayMemory";
        owner.tp_basicsize = sizeof(Owner);
        owner.tp_dealloc = dealloc;
        owner.tp_as_buffer = &buffer_procs;
        owner.tp_flags = Py_TPFLAGS_DEFAULT;
        owner.tp_doc = "The memory of an array of ids a TokenizerModel method returned.";
        if (PyType_Ready(&owner) != 0) throw py::error_already_set();
        return &owner;
    }).get_stored();
}

}  // namespace

py::object new_owner(void* storage, void (*destroy)(void*), void* data, std::size_t bytes) {
    static char no_bytes;  // an empty array's memory: somewhere, never read
    PyObject* object = nullptr;
    try {
        object = PyType_GenericAlloc(owner_type(), 0);
    } catch (...) {
        destroy(storage);
        throw;
    }
    if (object == nullptr) {
        destroy(storage);
        throw py::error_already_set();
    }
    auto* owner = reinterpret_cast<Owner*>(object);
    owner->storage = storage;
    owner->destroy = destroy;
    owner->data = data != nullptr ? data : &no_bytes;
    owner->bytes = static_cast<Py_ssize_t>(bytes);
    return py::reinterpret_steal<py::object>(object);
}

}  // namespace quorvel_module
