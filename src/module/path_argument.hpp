// PathArgument: a file path taken the way open() takes it, and a failed open
// reported the way open() reports it.
#pragma once

#include "module/pybind.hpp"

#include <cerrno>
#include <string>

namespace quorvel_module {

// Any object, named in signatures as the paths open() accepts; PathArgument
// converts it, with open()'s own errors for anything else.
class PathObject : public py::object {
public:
    static bool accepts(PyObject*) { return true; }
    PYBIND11_OBJECT_DEFAULT(PathObject, py::object, accepts)
};

// A str, bytes or os.PathLike path: `bytes` is what the system is given (a str
// encoded as os.fsencode does), `name` the path error messages show
// (os.fspath of the argument, as open() shows it). Anything else raises
// TypeError, a path holding "\0" ValueError, with open()'s messages.
struct PathArgument {
    explicit PathArgument(const py::handle path) {
        name = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
        if (!name) throw py::error_already_set();
        PyObject* encoded = nullptr;
        if (PyUnicode_FSConverter(name.ptr(), &encoded) == 0) throw py::error_already_set();
        bytes.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
        Py_DECREF(encoded);
    }

    // Raises the OSError subclass open() raises for `error_number`
    // (FileNotFoundError, PermissionError, IsADirectoryError, ...), with errno,
    // strerror and filename set.
    [[noreturn]] void raise_open_error(int error_number) const {
        errno = error_number;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw py::error_already_set();
    }

    std::string bytes;
    py::object name;
};

}  // namespace quorvel_module

namespace pybind11::detail {

template <>
struct handle_type_name<quorvel_module::PathObject> {
    static constexpr auto name = const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]");
};

}  // namespace pybind11::detail
