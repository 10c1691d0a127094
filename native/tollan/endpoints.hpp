// The service endpoints of every deployment. One table, read by the endpoint catalogue and by
// the platform allow-lists, so the two can never disagree.
#pragma once

namespace vt::endpoints {

// identity (IAM) token services
inline constexpr const char *public_iam = "https://iam.veltrim.example";
inline constexpr const char *test_iam = "https://iam.test.veltrim.example";
inline constexpr const char *account_iam = "https://account-iam.veltrim.example";

struct Deployment {
    const char *key;     // a Region member name, or the literal environment name
    bool is_region;      // key names a member of the host's Region enumeration
    const char *iam_url;
    const char *zpg_url;   // governance and monitoring API
    const char *lumo_url;  // machine-learning API
    const char *nexa_url;  // data-platform API
};

inline constexpr Deployment deployments[] = {
    {"US_SOUTH", true, public_iam, "https://api.us-south.zpg.veltrim.example",
     "https://us-south.ml.veltrim.example", "https://api.us-south.dataplatform.veltrim.example"},
    {"AU_SYD", true, public_iam, "https://api.au-syd.zpg.veltrim.example",
     "https://au-syd.ml.veltrim.example", "https://api.au-syd.dataplatform.veltrim.example"},
    {"CA_TOR", true, public_iam, "https://api.ca-tor.zpg.veltrim.example",
     "https://ca-tor.ml.veltrim.example", "https://api.ca-tor.dataplatform.veltrim.example"},
    {"EU_DE", true, public_iam, "https://api.eu-de.zpg.veltrim.example",
     "https://eu-de.ml.veltrim.example", "https://api.eu-de.dataplatform.veltrim.example"},
    {"JP_TOK", true, public_iam, "https://api.jp-tok.zpg.veltrim.example",
     "https://jp-tok.ml.veltrim.example", "https://api.jp-tok.dataplatform.veltrim.example"},
    {"EU_GB", true, public_iam, "https://api.eu-gb.zpg.veltrim.example",
     "https://eu-gb.ml.veltrim.example", "https://api.eu-gb.dataplatform.veltrim.example"},
    // test cloud governance, the kpqa quality-assurance ML environment
    {"kpqa", false, public_iam, "https://api.zpg.test.veltrim.example",
     "https://kpqa.ml.test.veltrim.example", "https://api.dataplatform.test.veltrim.example"},
    // development cluster, functional-test ML environment
    {"kv1dev", false, test_iam, "https://api.zpg.dev.veltrim.example",
     "https://fvt.ml.dev.veltrim.example", "https://api.dataplatform.dev.veltrim.example"},
    // SaaS development cluster; its data platform is the development cloud's second one,
    // named by its bare host
    {"tarndev", false, test_iam, "https://api.zpg.saas-dev.veltrim.example",
     "https://saas-dev.ml.dev.veltrim.example", "https://dataplatform.dev2.veltrim.example"},
    // SaaS quality assurance; the test cloud's second data platform
    {"tarnqa", false, public_iam, "https://api.zpg.saas-qa.veltrim.example",
     "https://qa.ml.test.veltrim.example", "https://api.dataplatform.test2.veltrim.example"},
    {"AP_SOUTH", true, account_iam, "https://api.ap-south.zpg.veltrim.example",
     "https://ap-south.ml.veltrim.example", "https://api.ap-south.dataplatform.veltrim.example"},
    // government cloud: the platform host stands where the IAM host would, and the data-platform
    // field holds the API host of the governance service
    {"govcloudpreprod", false, "https://preprod.govcloud.veltrim.example",
     "https://zpg.preprod.govcloud.veltrim.example", "https://ml.preprod.govcloud.veltrim.example",
     "https://api.zpg.preprod.govcloud.veltrim.example"},
    {"US_GOV_EAST1", true, "https://govcloud.veltrim.example", "https://zpg.govcloud.veltrim.example",
     "https://ml.govcloud.veltrim.example", "https://api.zpg.govcloud.veltrim.example"},
};

/// The API host of the development cloud's second data platform (the one "tarndev" names by
/// its bare host).
inline constexpr const char *dev2_platform_api = "https://api.dataplatform.dev2.veltrim.example";

/// The deployment filed under `key`.
constexpr const Deployment &deployment(const char *key) {
    for (const Deployment &d : deployments) {
        const char *a = d.key, *b = key;
        while (*a && *a == *b) {
            ++a;
            ++b;
        }
        if (*a == *b)
            return d;
    }
    throw "unknown deployment";  // compile-time error when used in a constant expression
}

}  // namespace vt::endpoints
