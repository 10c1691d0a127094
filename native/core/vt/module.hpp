// A compiled module's namespace, filled as a Python module's import statements fill it.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace vt {

namespace nb = nanobind;

/// A name of an import statement: `name`, or `name as alias`.
struct ImportName {
    ImportName(const char *imported, const char *bound_as = nullptr) : name(imported), alias(bound_as) {}
    const char *name;
    const char *alias;
};

/// `import module` (or `import module as alias`) into `m`'s namespace.
void import_module(nb::module_ &m, const char *module, const char *alias = nullptr);

/// `from module import a, b as c` into `m`'s namespace.
void import_from(nb::module_ &m, const char *module, std::initializer_list<ImportName> names);

}  // namespace vt
