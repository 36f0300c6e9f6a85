// The training methods beside train_from_textfile: train (corpus files) and
// train_from_iterator (texts from Python), with keyword arguments.
#pragma once

#include "model/tokenizer_model.hpp"
#include "module/pybind.hpp"

namespace quorvel_module {

void register_training_methods(py::class_<quorvel::TokenizerModel>& model);

}  // namespace quorvel_module
