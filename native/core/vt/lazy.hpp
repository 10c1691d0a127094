// Deferred imports through a lazy-module factory (`LazyModule(*statements, name=...)`).
#pragma once

#include "vt/module.hpp"

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace vt {

namespace nb = nanobind;

/// One `from module import a, b as c` statement.
struct LazyImport {
    const char *module;
    std::initializer_list<ImportName> names;
};

/// A lazy module holding the given import statements. They are handed over as `ast.ImportFrom`
/// nodes built here, not as source text to be parsed.
nb::object lazy_module(nb::handle lazy_module_type, const char *name, std::initializer_list<LazyImport> imports);

}  // namespace vt
