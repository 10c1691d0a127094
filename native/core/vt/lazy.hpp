// Deferred imports through a lazy-module factory (`LazyModule(*statements, name=...)`).
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace vt {

namespace nb = nanobind;

struct LazyImport {
    const char *module;
    const char *name;
    const char *alias = nullptr;  // `from module import name as alias`
};

/// A lazy module holding `from module import name [as alias]` for each import. The statements
/// are handed over as `ast.ImportFrom` nodes built here, not as source text to be parsed.
nb::object lazy_module(nb::handle lazy_module_type, const char *name, std::initializer_list<LazyImport> imports);

}  // namespace vt
