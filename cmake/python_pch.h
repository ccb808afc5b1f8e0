// The precompiled header of the binding layer: the interpreter's headers come first, with the
// definition binding.h gives them, so that a file sees them as binding.h would have included them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
