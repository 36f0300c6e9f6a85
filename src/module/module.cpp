// The Python module `quorvel`: argument conversion and registration only.
//
// Every method converts its arguments, calls exactly one model operation and
// converts the result; the tokenizer's behaviour lives in the model.
#include "module/pybind.hpp"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/fixed_texts.hpp"
#include "common/open_failure.hpp"
#include "model/decoding.hpp"
#include "model/tokenizer_model.hpp"
#include "module/batch_methods.hpp"
#include "module/id_lists.hpp"
#include "module/ids_argument.hpp"
#include "module/initialised.hpp"
#include "module/path_argument.hpp"
#include "module/text_argument.hpp"
#include "module/training_methods.hpp"

// The package's version, from pyproject.toml through the build (CMakeLists.txt).
#ifndef QUORVEL_VERSION
#error "QUORVEL_VERSION is defined by the build from pyproject.toml's version"
#endif

using quorvel::TokenizerMode;
using quorvel::TokenizerModel;
using quorvel_module::IdsArgument;
using quorvel_module::initialised;
using quorvel_module::PathArgument;
using quorvel_module::PathObject;
using quorvel_module::TextArgument;

namespace {

// The Python list of a text's ids, equal ids sharing one int object.
py::typing::List<int> ids_to_list(const std::vector<int32_t>& ids) {
    quorvel_module::IdObjects objects(ids.size());
    return py::reinterpret_steal<py::typing::List<int>>(quorvel_module::ids_to_list(ids, objects).release());
}

// What a str method's UnicodeDecodeError adds to its reason: why the bytes
// may not be UTF-8, and which byte-level method gives the same result as bytes.
constexpr const char* kVocabAsBytes =
    "this entry is not UTF-8 on its own, such as part of a character; get_vocab_bytes() gives entries as bytes";
constexpr const char* kEntryAsBytes =
    "this entry is not UTF-8 on its own, such as part of a character; id_to_bytes() gives it as bytes";
constexpr const char* kPieceAsBytes =
    "this piece is not UTF-8 on its own, such as part of a character; encode_as_token_bytes() gives the pieces "
    "as bytes";
constexpr const char* kIdsTextAsBytes =
    "the decoded text is not UTF-8, as when a piece is part of a character; decode_ids_bytes() gives it as bytes";
constexpr const char* kTokensTextAsBytes =
    "the decoded text is not UTF-8, as when a piece is part of a character; decode_tokens_bytes() gives it as "
    "bytes";

// Raises the error just set by the interpreter; a UnicodeDecodeError gets
// `bytes_hint` added to its reason in parentheses (in its message and its
// args), its type, object and positions staying as they are.
[[noreturn]] void raise_with_bytes_hint(const char* bytes_hint) {
    py::error_already_set error;
    if (error.matches(PyExc_UnicodeDecodeError)) {
        try {
            const py::object value = error.value();
            const py::str reason = py::str("{} ({})").format(value.attr("reason"), bytes_hint);
            value.attr("reason") = reason;
            py::tuple args = value.attr("args");
            if (args.size() == 5) value.attr("args") = py::make_tuple(args[0], args[1], args[2], args[3], reason);
        } catch (const py::error_already_set&) {
            // Without the hint the error still says what went wrong.
        }
    }
    throw error;
}

// A new str of the strict UTF-8 `bytes` (UnicodeDecodeError naming the method
// in `bytes_hint` when they are not UTF-8, MemoryError when memory runs out).
PyObject* new_str(std::string_view bytes, const char* bytes_hint) {
    PyObject* str = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (str == nullptr) raise_with_bytes_hint(bytes_hint);
    return str;
}

// A method's str result, as new_str makes it.
py::str str_result(std::string_view bytes, const char* bytes_hint) {
    return py::reinterpret_steal<py::str>(new_str(bytes, bytes_hint));
}

// A new bytes object holding `bytes` (MemoryError when memory runs out).
PyObject* new_bytes(std::string_view bytes) {
    PyObject* object = PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (object == nullptr) throw py::error_already_set();
    return object;
}

// decode_ids as bytes: the bytes object made at the text's size and the text
// written into it.
py::bytes decoded_bytes(TokenizerModel& model, const IdsArgument& ids) {
    py::object bytes;
    model.decode_ids_into(ids.ids(), [&](std::size_t size) {
        bytes = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!bytes) throw py::error_already_set();
        return PyBytes_AS_STRING(bytes.ptr());
    });
    return py::reinterpret_steal<py::bytes>(bytes.release());
}

// decode_ids as str: the text written into room of its size, then decoded
// from UTF-8 at once.
py::str decoded_str(TokenizerModel& model, const IdsArgument& ids) {
    std::unique_ptr<char[]> text;
    std::size_t length = 0;
    model.decode_ids_into(ids.ids(), [&](std::size_t size) {
        text.reset(new char[size + 1]);
        length = size;
        return text.get();
    });
    return str_result(std::string_view(text.get(), length), kIdsTextAsBytes);
}

// The Python list of the vocabulary's entries, each decoded as a str.
py::typing::List<py::str> vocab_to_list(const std::vector<std::string>& strings) {
    auto list = py::reinterpret_steal<py::typing::List<py::str>>(quorvel_module::new_list(strings.size()).release());
    for (std::size_t i = 0; i < strings.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), new_str(strings[i], kVocabAsBytes));
    }
    return list;
}

// The Python list of encode_as_tokens: a str per unit, one str shared by all
// the units of one id (see unit_objects).
py::typing::List<py::str> units_to_list(const TokenizerModel::TokenUnits& units) {
    const auto piece_str = [](std::string_view bytes) { return new_str(bytes, kPieceAsBytes); };
    return py::reinterpret_steal<py::typing::List<py::str>>(quorvel_module::unit_objects(units, piece_str).release());
}

// A Python list of bytes objects, one per byte string, taken byte for byte.
py::typing::List<py::bytes> bytes_list(const std::vector<std::string>& items) {
    auto list = py::reinterpret_steal<py::typing::List<py::bytes>>(quorvel_module::new_list(items.size()).release());
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), new_bytes(items[i]));
    }
    return list;
}

// Long operations (training, reading a vocabulary file) poll this between
// chunks and steps: it runs the interpreter's signal handlers, so Ctrl-C, or
// any handler the program installed, can stop them; an exception a handler
// raises ends the operation and the model stays as it was.
void check_python_signals(void*) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}
constexpr quorvel::CancelCheck kPythonSignals(check_python_signals, nullptr);

// The import refused in a sub-interpreter (the interpreter's own wording from
// 3.12, so every version says the same).
constexpr const char* kSubInterpreterImport = "module quorvel does not support loading in subinterpreters";

// Whether the importing interpreter is the process's main interpreter. Read
// only after the version check, so the structure layout is this build's own.
bool in_main_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get() == PyInterpreterState_Main();
#else
    return PyThreadState_Get()->interp == PyInterpreterState_Main();
#endif
}

// The module body, run by the exec slot: the docstring, the version, the
// enumeration, the class and its methods.
void define_module(py::module_& m) {
    // 3.13 runs PyInit_quorvel for a sub-interpreter with the legacy settings
    // under the main interpreter, so there the entry (below) lets it pass; the
    // body runs in the importing interpreter itself.
    if (!in_main_interpreter()) throw py::import_error(kSubInterpreterImport);

    m.doc() = "Quorvel Tokenizer";
    m.attr("__version__") = QUORVEL_VERSION;

    py::enum_<TokenizerMode>(m, "TokenizerMode")
        .value("WORD", TokenizerMode::WORD)
        .value("BPE", TokenizerMode::BPE)
        .export_values();

    py::class_<TokenizerModel> model(m, "TokenizerModel");
    model.def(py::init<>());

    // The model's eleven methods, registered in this order: training, the
    // vocabulary file, encoding, decoding, the queries. Only training names
    // its parameters; the others take theirs by position.

    // training
    model.def(
        "train_from_textfile",
        [](TokenizerModel& self, const std::string& input_file, uint64_t vocab_size,
           const std::vector<std::string>& user_defined_symbols, TokenizerMode mode) {
            initialised(self).train_from_textfile(input_file, vocab_size, user_defined_symbols, mode, kPythonSignals);
        },
        py::arg("input_file"), py::arg("vocab_size") = 10000,
        py::arg("user_defined_symbols") = std::vector<std::string>{},
        py::arg("mode") = TokenizerMode::WORD);

    // vocabulary file
    model.def("save_model",
              [](TokenizerModel& self, const std::string& path) { initialised(self).save_model(path, kPythonSignals); });
    model.def("load_model",
              [](TokenizerModel& self, const std::string& path) { initialised(self).load_model(path, kPythonSignals); });

    // encoding
    model.def("encode_as_ids", [](TokenizerModel& self, TextArgument text) {
        return ids_to_list(initialised(self).encode_as_ids(text.bytes));
    });
    model.def("encode_as_tokens", [](TokenizerModel& self, TextArgument text) {
        return units_to_list(initialised(self).encode_as_token_units(text.bytes));
    });

    // decoding
    model.def("decode_ids",
              [](TokenizerModel& self, const IdsArgument& ids) { return decoded_str(initialised(self), ids); });
    model.def("decode_tokens", [](TokenizerModel& self, const std::vector<std::string>& tokens) {
        return str_result(initialised(self).decode_tokens(tokens), kTokensTextAsBytes);
    });

    // vocabulary queries
    model.def("token_to_id",
              [](TokenizerModel& self, std::string_view token) { return initialised(self).token_to_id(token); });
    model.def("id_to_token", [](TokenizerModel& self, int32_t id) {
        return str_result(initialised(self).id_to_token(id), kEntryAsBytes);
    });
    model.def("get_token_size", [](TokenizerModel& self) { return initialised(self).get_token_size(); });
    model.def("get_vocab", [](TokenizerModel& self) { return vocab_to_list(initialised(self).get_vocab()); });

    // Beyond the eleven: a model made from a vocabulary file in the mode it is
    // to be used in (the file holds no mode), and the mode of any model. A
    // class method, so that a subclass makes instances of itself.
    py::cpp_function from_file(
        [](const py::type& cls, const PathObject& path, TokenizerMode mode) {
            const PathArgument file(path);
            py::object made = cls();
            try {
                initialised(made.cast<TokenizerModel&>()).load_model_in_mode(file.bytes, mode, kPythonSignals);
            } catch (const quorvel::FileOpenError& error) {
                file.raise_open_error(error.error_number());
            }
            return made;
        },
        py::name("from_file"), py::scope(model), py::arg("cls"), py::arg("path"), py::kw_only(), py::arg("mode"),
        "A new model holding the vocabulary of the file at `path` (what load_model reads),\n"
        "used in `mode` (WORD or BPE): the file holds no mode, so it is given here.\n"
        "path is str, bytes or os.PathLike. A file that cannot be opened raises OSError\n"
        "as open() does (FileNotFoundError, PermissionError, IsADirectoryError, with errno,\n"
        "strerror and filename); a read error raises RuntimeError \"Cannot read file\",\n"
        "a mode other than WORD or BPE ValueError.");
    PyObject* from_file_method = PyClassMethod_New(from_file.ptr());
    if (from_file_method == nullptr) throw py::error_already_set();
    model.attr("from_file") = py::reinterpret_steal<py::object>(from_file_method);
    model.def_property_readonly(
        "mode", [](TokenizerModel& self) { return initialised(self).vocabulary()->mode; },
        "How the vocabulary is used: WORD (whole words) or BPE (longest byte matches).\n"
        "WORD for a new model; a training sets it; load_model keeps it; from_file takes it.");

    // What a notebook or a debugger shows of a model: its mode and size.
    model.def("__repr__", [](py::handle self) {
        const auto vocabulary = initialised(self.cast<TokenizerModel&>()).vocabulary();
        const std::string module = py::str(py::type::of(self).attr("__module__"));
        const std::string name = py::str(py::type::of(self).attr("__qualname__"));
        return "<" + module + "." + name + " " + (vocabulary->mode == TokenizerMode::BPE ? "BPE" : "WORD") + ", " +
               std::to_string(vocabulary->size()) + " entries>";
    });

    // Beyond the eleven: batches and arrays, with keyword names and docstrings.
    quorvel_module::register_batch_methods(model);
    // Beyond the eleven: training from many files or from Python texts.
    quorvel_module::register_training_methods(model);

    // Byte-level views, beside the eleven: the same model operations, with
    // results as bytes instead of str. A BPE entry can be part of a character,
    // which the str results refuse with UnicodeDecodeError; these never do.
    model.def(
        "get_vocab_bytes", [](TokenizerModel& self) { return bytes_list(initialised(self).get_vocab()); },
        "The vocabulary in id order, each entry as bytes: get_vocab() without decoding, so\n"
        "entries that are parts of characters never raise UnicodeDecodeError.");
    model.def(
        "id_to_bytes", [](TokenizerModel& self, int32_t id) { return py::bytes(initialised(self).id_to_token(id)); },
        py::arg("id"),
        "The entry with that id as bytes, as id_to_token(id) gives it as str: for an id\n"
        "outside the vocabulary the \"<unk>\" entry (b\"<unk>\" when there is none).\n"
        "Raises TypeError for an id that is no 32-bit integer.");
    model.def(
        "encode_as_token_bytes",
        [](TokenizerModel& self, TextArgument text) {
            return py::reinterpret_steal<py::typing::List<py::bytes>>(
                quorvel_module::unit_objects(initialised(self).encode_as_token_units(text.bytes), new_bytes).release());
        },
        py::arg("text"),
        "The pieces encode_as_tokens(text) gives, as bytes; an unknown piece is b\"<unk>\".\n"
        "text is str (encoded as UTF-8), bytes or bytearray; a str with a lone surrogate\n"
        "raises TypeError.");
    model.def(
        "decode_ids_bytes",
        [](TokenizerModel& self, const IdsArgument& ids) { return decoded_bytes(initialised(self), ids); },
        py::arg("ids"),
        "The text decode_ids(ids) gives, as bytes, also where it is not valid UTF-8.\n"
        "ids is any iterable of ints; an id outside the vocabulary gives b\"<unk>\". A list, or a\n"
        "one-dimensional numpy array, memoryview or array.array of integers, is read where it\n"
        "lies, without an int object per id.");
    model.def(
        "decode_tokens_bytes",
        [](TokenizerModel& self, const std::vector<std::string>& tokens) {
            return py::bytes(initialised(self).decode_tokens(tokens));
        },
        py::arg("tokens"),
        "The text decode_tokens(tokens) gives, as bytes, also where it is not valid UTF-8.\n"
        "tokens is any iterable of str, bytes or bytearray.");
}

}  // namespace

// The interpreter calls PyInit_quorvel. pybind11's own entry (its version
// check, its shared bookkeeping, the module definition) is generated under
// another name and kept out of the export table, so that the entry below runs
// first and refuses a sub-interpreter before pybind11 sets anything up: under
// 3.8 to 3.11 that setup waits for the interpreter lock, which this thread
// already holds in a sub-interpreter, and the import would never return; from
// 3.12 a sub-interpreter with the legacy settings (the kind mod_wsgi makes)
// ignores the module's "multiple interpreters not supported" slot. The module
// body repeats the check for the one case the entry cannot see (3.13, above).
#pragma push_macro("PYBIND11_EXPORT")
#undef PYBIND11_EXPORT
#define PYBIND11_EXPORT __attribute__((visibility("hidden")))
#define PyInit_quorvel quorvel_pybind11_entry
PYBIND11_MODULE(quorvel, m) { define_module(m); }
#undef PyInit_quorvel
#pragma pop_macro("PYBIND11_EXPORT")

extern "C" PYBIND11_EXPORT PyObject* PyInit_quorvel() {
    // A build for another minor version must be refused before anything reads
    // the interpreter's structures; this is pybind11's own check, which its
    // entry repeats.
    PYBIND11_CHECK_PYTHON_VERSION
    if (!in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError, kSubInterpreterImport);
        return nullptr;
    }
    return quorvel_pybind11_entry();
}
