// The methods that encode many texts, or one long text, on several threads
// with the interpreter lock released, and return lists or arrays of ids.
#pragma once

#include "model/tokenizer_model.hpp"
#include "module/pybind.hpp"

namespace quorvel_module {

void register_batch_methods(py::class_<quorvel::TokenizerModel>& model);

}  // namespace quorvel_module
