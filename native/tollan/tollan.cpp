// Endpoint catalogue: which identity, governance, machine-learning and data-platform endpoints
// belong to each deployment, and the lookup from a governance service URL to its deployment.
#include "endpoints.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;
using namespace vt::endpoints;
using namespace nb::literals;

NB_MODULE(tollan, m) {
    m.doc() = "Service endpoints of every deployment, keyed by deployment and by governance URL.";

    nb::object base_model = nb::module_::import_("pydantic").attr("BaseModel");
    nb::object region = nb::module_::import_("veltrim.entities.enums").attr("Region");
    m.attr("BaseModel") = base_model;
    m.attr("Region") = region;

    // class ZpUrls(BaseModel): five required text fields, in this order
    nb::dict annotations;
    nb::handle str_type((PyObject *) &PyUnicode_Type);
    for (const char *field : {"iam_url", "zpg_url", "lumo_url", "nexa_url", "region"})
        annotations[field] = str_type;
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "ZpUrls";
    ns["__doc__"] = "The endpoints of one deployment.";
    ns["__annotations__"] = annotations;
    nb::handle metaclass((PyObject *) Py_TYPE(base_model.ptr()));
    nb::object zp_urls = metaclass("ZpUrls", nb::make_tuple(base_model), ns);
    m.attr("ZpUrls") = zp_urls;

    nb::dict region_urls;
    for (const Deployment &d : deployments) {
        nb::object key = d.is_region ? nb::object(region.attr(d.key).attr("value")) : nb::object(nb::str(d.key));
        region_urls[key] = zp_urls("iam_url"_a = d.iam_url, "zpg_url"_a = d.zpg_url, "lumo_url"_a = d.lumo_url,
                                   "nexa_url"_a = d.nexa_url, "region"_a = key);
    }
    m.attr("ZEPHRA_REGION_URLS") = region_urls;

    // governance URL -> the very same ZpUrls object
    nb::dict by_governance_url;
    for (auto [key, urls] : region_urls)
        by_governance_url[urls.attr("zpg_url")] = region_urls.attr("get")(key);
    m.attr("KESTRUM_TOLLAN") = by_governance_url;
}
