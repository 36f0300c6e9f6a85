// The Python module `quorvel`: argument conversion and registration only.
//
// Every method converts its arguments, calls exactly one model operation and
// converts the result; the tokenizer's behaviour lives in the model.
#include "module/pybind.hpp"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/tokenizer_model.hpp"
#include "module/batch_methods.hpp"
#include "module/id_lists.hpp"
#include "module/initialised.hpp"
#include "module/text_argument.hpp"

using quorvel::TokenizerMode;
using quorvel::TokenizerModel;
using quorvel_module::initialised;
using quorvel_module::TextArgument;

namespace {

// The Python list of a text's ids, equal ids sharing one int object.
py::typing::List<int> ids_to_list(const std::vector<int32_t>& ids) {
    quorvel_module::IdObjects objects(ids.size());
    return py::reinterpret_steal<py::typing::List<int>>(quorvel_module::ids_to_list(ids, objects).release());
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

    // Beyond the eleven: batches and arrays, with keyword names and docstrings.
    quorvel_module::register_batch_methods(model);
}
