// The model behind a method's `self`, refused when its constructor never ran.
#pragma once

#include "model/tokenizer_model.hpp"
#include "module/pybind.hpp"

namespace quorvel_module {

// An instance made by TokenizerModel.__new__ alone reaches a method as raw,
// never-constructed storage (pybind11 allocates it lazily). Only a constructed
// instance is registered with pybind11, so refuse every other one before any
// model operation can touch it.
inline quorvel::TokenizerModel& initialised(quorvel::TokenizerModel& self) {
    static const auto* type = py::detail::get_type_info(typeid(quorvel::TokenizerModel));
    if (!py::detail::get_object_handle(&self, type)) {
        throw py::type_error("TokenizerModel.__init__() was not called on this instance");
    }
    return self;
}

}  // namespace quorvel_module
