// pybind11 as every file of the module includes it.
#pragma once

#include <pybind11/pybind11.h>

// A build for an interpreter before 3.13 references _PyThreadState_UncheckedGet,
// which 3.13 no longer exports. Binding it weakly lets such a build load far
// enough to refuse a newer interpreter with the version-mismatch ImportError,
// instead of failing in the loader with "undefined symbol"; the version check
// runs before anything could call it. Every file that uses pybind11 must see
// this, or one strong reference makes the symbol required again.
#if PY_VERSION_HEX < 0x030D0000 && defined(__GNUC__)
#pragma weak _PyThreadState_UncheckedGet
#endif

namespace py = pybind11;
