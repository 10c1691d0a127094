/*
 * Builds absolute ast.ImportFrom statements, one per LazyImport with an alias node per name. These
 * are passed positionally, with the keyword name, to the given lazy module type, and the call's
 * result is returned.
 */
#include "vt/lazy.hpp"

#include "vt/call.hpp"

namespace vt {

nb::object lazy_module(nb::handle lazy_module_type, const char *name, std::initializer_list<LazyImport> imports) {
    nb::object ast = nb::module_::import_("ast");
    nb::list statements;
    for (const LazyImport &statement : imports) {
        nb::list names;
        // asname is None when no alias is given.
        for (const ImportName &n : statement.names)
            names.append(call_kw(ast.attr("alias"), {{"name", nb::str(n.name)},
                                                      {"asname", n.alias ? nb::object(nb::str(n.alias)) : nb::none()}}));
        statements.append(call_kw(ast.attr("ImportFrom"),
                                  {{"module", nb::str(statement.module)}, {"names", names}, {"level", nb::int_(0)}}));
    }
    nb::dict keywords;
    keywords["name"] = nb::str(name);
    nb::object args = nb::tuple(statements);
    PyObject *r = PyObject_Call(lazy_module_type.ptr(), args.ptr(), keywords.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

}  // namespace vt
