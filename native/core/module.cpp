/*
 * Binds imported modules and names as attributes of a module object, the way import and
 * from-import statements bind them.
 */
#include "vt/module.hpp"

#include <cstring>
#include <string>

namespace vt {

void import_module(nb::module_ &m, const char *module, const char *alias) {
    nb::object imported = nb::module_::import_(module);
    if (!alias) {
        // `import a.b` binds `a`, as the statement does
        const char *dot = strchr(module, '.');
        // The full dotted path was already imported above, so import a.b with no alias binds a.
        if (dot) {
            std::string top(module, (size_t) (dot - module));
            m.attr(top.c_str()) = nb::module_::import_(top.c_str());
            return;
        }
        alias = module;
    }
    m.attr(alias) = imported;
}

void import_from(nb::module_ &m, const char *module, std::initializer_list<ImportName> names) {
    nb::object imported = nb::module_::import_(module);
    for (const ImportName &n : names)
        m.attr(n.alias ? n.alias : n.name) = imported.attr(n.name);
}

}  // namespace vt
