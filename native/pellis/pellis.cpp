// Allow-lists of data-platform API URLs, each with the identity (IAM) service to use with it.
#include "../tollan/endpoints.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;
using namespace vt::endpoints;

// Builds, once at import, three module attributes mapping data-platform API URLs to
// identity-service URLs: production regions, non-production deployments, and both combined. Every
// pair except one comes from a `deployment(key)` record.
NB_MODULE(pellis, m) {
    m.doc() = "Allow-lists of data-platform URLs with their identity-service URLs.";

    nb::dict prod;
    for (const char *key : {"AU_SYD", "CA_TOR", "EU_DE", "US_SOUTH", "JP_TOK", "EU_GB"})
        prod[deployment(key).nexa_url] = deployment(key).iam_url;

    nb::dict non_prod;
    non_prod[deployment("kpqa").nexa_url] = deployment("kpqa").iam_url;
    non_prod[deployment("tarnqa").nexa_url] = deployment("tarnqa").iam_url;
    non_prod[deployment("kv1dev").nexa_url] = deployment("kv1dev").iam_url;
    // This key is a fixed platform URL, not a deployment's own, paired with another deployment's
    // identity URL.
    non_prod[dev2_platform_api] = deployment("tarndev").iam_url;

    // Copying keeps `prod` unchanged when `update` merges in `non_prod`. A URL in both would take
    // its non-production value.
    nb::dict allowed = nb::steal<nb::dict>(PyDict_Copy(prod.ptr()));
    allowed.update(non_prod);

    m.attr("PROD_PLATFORM_URL") = prod;
    m.attr("NON_PROD_PLATFORM_URL") = non_prod;
    m.attr("ALLOWED_PLATFORM_URL") = allowed;
}
