// The Python module `quorvel`: argument conversion and registration only.
//
// Every method converts its arguments, calls exactly one model operation and
// converts the result; the tokenizer's behaviour lives in the model.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "model/tokenizer_model.hpp"
#include "module/text_argument.hpp"

// A build for an interpreter before 3.13 references _PyThreadState_UncheckedGet,
// which 3.13 no longer exports. Binding it weakly lets such a build load far
// enough to refuse a newer interpreter with the version-mismatch ImportError,
// instead of failing in the loader with "undefined symbol"; the version check
// runs before anything could call it.
#if PY_VERSION_HEX < 0x030D0000 && defined(__GNUC__)
#pragma weak _PyThreadState_UncheckedGet
#endif

namespace py = pybind11;
using quorvel::TokenizerMode;
using quorvel::TokenizerModel;
using quorvel_module::TextArgument;

namespace {

// An instance made by TokenizerModel.__new__ alone reaches a method as raw,
// never-constructed storage (pybind11 allocates it lazily). Only a constructed
// instance is registered with pybind11, so refuse every other one before any
// model operation can touch it.
TokenizerModel& initialised(TokenizerModel& self) {
    static const auto* type = py::detail::get_type_info(typeid(TokenizerModel));
    if (!py::detail::get_object_handle(&self, type)) {
        throw py::type_error("TokenizerModel.__init__() was not called on this instance");
    }
    return self;
}

// The Python list of a list of ids. Creating one int object per id costs more
// than encoding itself, yet a text repeats its ids over and over; so equal ids
// share one (immutable) int object, found in a direct-mapped table of the ints
// made so far, sized to the list (at most 65536 entries, 1 MB). The list is
// new, and holds the same values as one built element by element. Short
// lists are not worth the table.
py::typing::List<int> ids_to_list(const std::vector<int32_t>& ids) {
    py::typing::List<int> list(ids.size());
    struct Made {
        PyObject* object = nullptr;  // borrowed: the list holds the reference
        int32_t id = 0;
    };
    const std::size_t table_size =
        ids.size() < 256 ? 0 : std::bit_ceil(std::clamp<std::size_t>(ids.size() / 8, 256, 65536));
    std::vector<Made> made(table_size);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int32_t id = ids[i];
        PyObject* object = nullptr;
        Made* entry = made.empty() ? nullptr : &made[static_cast<uint32_t>(id) & (table_size - 1)];
        if (entry != nullptr && entry->object != nullptr && entry->id == id) {
            object = entry->object;
            Py_INCREF(object);
        } else {
            object = PyLong_FromLong(id);
            if (object == nullptr) throw py::error_already_set();
            if (entry != nullptr) *entry = Made{object, id};
        }
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), object);
    }
    return list;
}

// A Python list of bytes objects, one per byte string, taken byte for byte.
py::typing::List<py::bytes> bytes_list(const std::vector<std::string>& items) {
    py::typing::List<py::bytes> list(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* object = PyBytes_FromStringAndSize(items[i].data(), static_cast<Py_ssize_t>(items[i].size()));
        if (object == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), object);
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

}  // namespace

PYBIND11_MODULE(quorvel, m) {
    m.doc() = "Quorvel Tokenizer";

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
        return initialised(self).encode_as_tokens(text.bytes);
    });

    // decoding
    model.def("decode_ids", [](TokenizerModel& self, const std::vector<int32_t>& ids) {
        return initialised(self).decode_ids(ids);
    });
    model.def("decode_tokens", [](TokenizerModel& self, const std::vector<std::string>& tokens) {
        return initialised(self).decode_tokens(tokens);
    });

    // vocabulary queries
    model.def("token_to_id",
              [](TokenizerModel& self, std::string_view token) { return initialised(self).token_to_id(token); });
    model.def("id_to_token", [](TokenizerModel& self, int32_t id) { return initialised(self).id_to_token(id); });
    model.def("get_token_size", [](TokenizerModel& self) { return initialised(self).get_token_size(); });
    model.def("get_vocab", [](TokenizerModel& self) { return initialised(self).get_vocab(); });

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
            return bytes_list(initialised(self).encode_as_tokens(text.bytes));
        },
        py::arg("text"),
        "The pieces encode_as_tokens(text) gives, as bytes; an unknown piece is b\"<unk>\".\n"
        "text is str (encoded as UTF-8), bytes or bytearray; a str with a lone surrogate\n"
        "raises TypeError.");
    model.def(
        "decode_ids_bytes",
        [](TokenizerModel& self, const std::vector<int32_t>& ids) {
            return py::bytes(initialised(self).decode_ids(ids));
        },
        py::arg("ids"),
        "The text decode_ids(ids) gives, as bytes, also where it is not valid UTF-8.\n"
        "ids is any iterable of ints; an id outside the vocabulary gives b\"<unk>\".");
    model.def(
        "decode_tokens_bytes",
        [](TokenizerModel& self, const std::vector<std::string>& tokens) {
            return py::bytes(initialised(self).decode_tokens(tokens));
        },
        py::arg("tokens"),
        "The text decode_tokens(tokens) gives, as bytes, also where it is not valid UTF-8.\n"
        "tokens is any iterable of str, bytes or bytearray.");
}
