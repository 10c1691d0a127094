// Model-risk evaluation: assembles the credentials the assessment library expects, checks that a
// hosted model is one the machine-learning service offers, runs the assessment, and turns its
// nested result (risk -> benchmark -> metric -> value) and report path into host result objects.
#include "vt/call.hpp"
#include "vt/errors.hpp"
#include "vt/function.hpp"
#include "vt/module.hpp"

#include <nanobind/nanobind.h>

#include <exception>
#include <string>
#include <utility>

namespace nb = nanobind;
using vt::Kw;

namespace {

// Prefix of the ValueError raised by check_if_model_id_is_valid; the repr of the offered
// identifiers follows it directly, as in "...available models: ['m1', 'm2']".
constexpr const char *unsupported_model_message =
    "The Model ID provided is not supported for your environment. Here is a list of the available models: ";
// Message of the Exception raised when evaluation, printing or report generation fails; the
// original failure is passed to raise_with_reason with Chain::cause.
constexpr const char *assessment_failed_message = "Error while evaluating FM risks. Reason: ";
constexpr const char *parse_failed_message = "Failed to parse model risk result. ";

// The service instance identifier handed to the machine-learning service SDK on premises, where
// the governance credentials carry none of their own.
constexpr const char *on_premises_instance_id = "asvahfg";

// ---------------------------------------------------------------------------------------------
// Small pieces of Python semantics

// `container[key] = value` for the credentials dicts built here.
void set_item(nb::handle dict, const char *key, nb::handle value) {
    // A nonzero return means the interpreter already holds an error, so python_error carries that
    // exception up instead of a new one.
    if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0)
        throw nb::python_error();
}

// `first, second = pair`, with the interpreter's unpacking errors. A pair tuple (what `items()`
// yields) is read directly, as the interpreter does.
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
    // Fast path for an exact 2-tuple: the items are read without an iterator, and borrow takes new
    // references to them. Tuple subclasses and other iterables take the general path, so their own
    // iteration is honoured.
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
    // PyObject_GetIter returns null with a TypeError set for a non-iterable, and steal takes
    // ownership of the new iterator reference.
    nb::object iterator = nb::steal(PyObject_GetIter(pair.ptr()));
    if (!iterator.is_valid()) {
        // The generic TypeError is cleared so the raised message matches the interpreter's
        // unpacking wording, e.g. "cannot unpack non-iterable int object".
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", vt::short_type_name(pair).c_str());
        throw nb::python_error();
    }
    nb::object items[2];
    for (int i = 0; i < 2; ++i) {
        // PyIter_Next returns null both at exhaustion and on error, and the PyErr_Occurred test
        // below tells the two apart.
        items[i] = nb::steal(PyIter_Next(iterator.ptr()));
        if (!items[i].is_valid()) {
            if (PyErr_Occurred())
                throw nb::python_error();
            // i counts the values already taken, so an empty iterable reports "got 0" and a
            // one-element iterable reports "got 1".
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw nb::python_error();
        }
    }
    // The iterator is advanced only once more, so an iterable with three or more values, even an
    // endless one, stops here with "too many values".
    nb::object extra = nb::steal(PyIter_Next(iterator.ptr()));
    if (extra.is_valid()) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw nb::python_error();
    }
    // A null from that probe may be an error raised by the iterator rather than plain exhaustion.
    if (PyErr_Occurred())
        throw nb::python_error();
    return {std::move(items[0]), std::move(items[1])};
}

// Run `body`; give the exception instance when it failed with a member of the Exception family,
// an invalid object when it succeeded. Cancellation, KeyboardInterrupt and SystemExit pass through.
template <typename Body>
nb::object failure_of(Body &&body) {
    try {
        body();
        return nb::object();
    } catch (...) {
        // Converts the C++ exception in flight back into its Python exception instance.
        nb::object value = vt::exception_value(std::current_exception());
        // Anything outside the Exception family is rethrown unchanged by the bare throw, so the
        // caller sees the original exception.
        if (!PyErr_GivenExceptionMatches(value.ptr(), PyExc_Exception))
            throw;
        return value;
    }
}

// The machine-learning service URL of the cloud deployment whose governance service URL is `url`:
// `KESTRUM_TOLLAN.get(url).lumo_url`. An unknown URL has no entry, and reading `lumo_url` from the
// missing entry fails with the AttributeError that read gives, its message naming the URL.
nb::object lumo_url_for(nb::handle globals, nb::handle url) {
    // dict.get gives None for a URL missing from the table instead of raising KeyError.
    nb::object entry = vt::lookup_global(globals, "KESTRUM_TOLLAN").attr("get")(url);
    if (!entry.is_none())
        return entry.attr("lumo_url");
    nb::object shown = nb::steal(PyObject_Repr(url.ptr()));
    if (!shown.is_valid())
        throw nb::python_error();
    std::string message = "'NoneType' object has no attribute 'lumo_url': the governance service URL " +
                          vt::safe_str(shown) +
                          " is not the URL of a known cloud deployment, so the machine-learning service URL "
                          "cannot be found. Use the governance service URL of a cloud region, or set the "
                          "credentials' 'version' for an on-premises installation.";
    // The name and obj keywords fill in the same attributes that a failed attribute read on None
    // would set; obj is the None entry.
    nb::object error = vt::call(PyExc_AttributeError, {nb::str(message.c_str())},
                                {{"name", nb::str("lumo_url")}, {"obj", entry}});
    // This path never returns normally; rethrow_value raises the built AttributeError.
    vt::rethrow_value(error);
}

// ---------------------------------------------------------------------------------------------
// Machine-learning service client and model check

// Kinds of parameters that cannot be passed as `name=value`.
bool keyword_passable(nb::handle parameter, nb::handle parameter_type) {
    // Only parameters whose kind is none of the three listed Parameter kinds are kept, so the
    // result can be spread as keyword arguments.
    nb::object kind = parameter.attr("kind");
    for (const char *name : {"POSITIONAL_ONLY", "VAR_POSITIONAL", "VAR_KEYWORD"})
        if (kind.equal(parameter_type.attr(name)))
            return false;
    return true;
}

// get_zpai_credentials(zpgov_credentials)
nb::object get_zpai_credentials(vt::Args &a) {
    nb::handle globals = a.globals(), governance = a[0];
    // ZephraAICredentials is the alias under which orvane_zephra_ai.credentials.Credentials is
    // imported when the module loads.
    nb::object credentials_class = a.global("ZephraAICredentials");

    // 1.-2. the governance credentials' values of the credentials class's parameters
    nb::object inspect = a.global("inspect");
    nb::object parameter_type = inspect.attr("Parameter");
    // The signature of a class describes its constructor parameters, and those names decide which
    // attributes are copied.
    nb::object parameters = inspect.attr("signature")(credentials_class).attr("parameters");
    nb::dict shared_fields;
    for (nb::handle parameter : parameters.attr("values")()) {
        if (!keyword_passable(parameter, parameter_type))
            continue;
        nb::object name = parameter.attr("name");
        // A getattr without a default: an AttributeError means the governance credentials lack the
        // field, and it is skipped so the class's own default applies. Any other error propagates.
        nb::object value = nb::steal(PyObject_GetAttr(governance.ptr(), name.ptr()));
        if (!value.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        // Step 3 runs after this loop, so its instance_id or url replaces any value copied here
        // under the same key.
        shared_fields[name] = value;
    }

    // 3. on premises a fixed instance; on the cloud the service URL of the same deployment
    if (vt::truthy(governance.attr("version")))
        set_item(shared_fields, "instance_id", nb::str(on_premises_instance_id));
    else
        set_item(shared_fields, "url", lumo_url_for(globals, governance.attr("url")));

    // 4.
    nb::object credentials = vt::call(credentials_class, {}, {}, shared_fields);
    // ZephraAIAPIClient is the service SDK's client, distinct from the APIClient imported from
    // veltrim.clients.api_client.
    return a.global("ZephraAIAPIClient")(credentials);
}

// check_if_model_id_is_valid(model_id, zpai_client)
nb::object check_if_model_id_is_valid(vt::Args &a) {
    nb::handle model_id = a[0], client = a[1];
    nb::object manager = a.global("FoundationModelsManager")(client);
    // A truthy spec for this identifier means the service offers the model, and the function
    // returns None at once.
    nb::object specs = vt::call_kw(manager.attr("get_model_specs"), {{"model_id", model_id}});
    if (vt::truthy(specs))
        return nb::none();

    // With get_all set, the reply holds every spec under "resources", each carrying a "model_id";
    // those identifiers form the list shown in the error.
    nb::object all_specs = vt::call_kw(manager.attr("get_model_specs"), {{"get_all", nb::bool_(true)}});
    nb::list offered;
    for (nb::handle resource : all_specs["resources"])
        offered.append(resource["model_id"]);
    nb::object listed = nb::steal(PyObject_Repr(offered.ptr()));
    if (!listed.is_valid())
        throw nb::python_error();
    // vt::raise does not return, so an unsupported model always ends in this ValueError.
    vt::raise(PyExc_ValueError, std::string(unsupported_model_message) + vt::safe_str(listed));
}

// ---------------------------------------------------------------------------------------------
// System credentials

// The keys of a model hosted on the machine-learning service.
void add_hosted_model_keys(vt::Args &a, nb::handle system, nb::handle model, nb::handle governance) {
    // The project id is stored before the model check; if that check raises, the caller gets no
    // dictionary, so the partial entries are never returned.
    set_item(system, "zephra_ai_project_id", model.attr("project_id"));

    // Both helpers are called by name through the module globals rather than as the C++ functions
    // directly.
    nb::object client = a.global("get_zpai_credentials")(governance);
    nb::object model_id = model.attr("model_id");
    // The model id is stored only after this check passes.
    a.global("check_if_model_id_is_valid")(model_id, client);
    set_item(system, "zephra_ai_model_id", model_id);

    nb::object provider_credentials = model.attr("provider").attr("credentials");
    // Provider credentials take precedence over the governance credentials. Within each source, a
    // truthy version selects the on-premises username and API key; otherwise only the cloud API
    // key is set.
    if (vt::truthy(provider_credentials)) {
        set_item(system, "zephra_ai_endpoint_url", provider_credentials.attr("url"));
        if (vt::truthy(provider_credentials.attr("version"))) {
            set_item(system, "zephra_ai_orbis_username", provider_credentials.attr("username"));
            set_item(system, "zephra_ai_orbis_apikey", provider_credentials.attr("api_key"));
        } else {
            set_item(system, "zephra_ai_cloud_apikey", provider_credentials.attr("api_key"));
        }
    } else if (vt::truthy(governance.attr("version"))) {
        set_item(system, "zephra_ai_endpoint_url", governance.attr("url"));
        set_item(system, "zephra_ai_orbis_username", governance.attr("username"));
        set_item(system, "zephra_ai_orbis_apikey", governance.attr("api_key"));
    } else {
        set_item(system, "zephra_ai_cloud_apikey", governance.attr("api_key"));
        // On the cloud the endpoint comes from the deployment table; an unknown governance URL
        // raises the AttributeError built in lumo_url_for.
        set_item(system, "zephra_ai_endpoint_url", lumo_url_for(a.globals(), governance.attr("url")));
    }
}

// The keys of the governance-console configuration.
void add_console_keys(vt::Args &a, nb::handle system, nb::handle console) {
    nb::object credentials = console.attr("credentials");
    set_item(system, "op_url", credentials.attr("url"));
    set_item(system, "op_username", credentials.attr("username"));
    set_item(system, "op_password", credentials.attr("password"));
    set_item(system, "op_model_id", console.attr("model_id"));
    set_item(system, "op_apikey", credentials.attr("api_key"));

    // Reads back the URL just stored; borrow turns the dictionary's borrowed reference into an
    // owned one.
    nb::object op_url = nb::borrow(PyDict_GetItemString(system.ptr(), "op_url"));
    if (vt::contains(op_url, nb::str("orbis"))) {
        set_item(system, "op_orbis_apikey", credentials.attr("api_key"));
        set_item(system, "op_orbis_host", a.global("urlsplit")(credentials.attr("url")).attr("netloc"));
    }
}

// build_system_credentials(configuration, credentials)
nb::object build_system_credentials(vt::Args &a) {
    nb::handle configuration = a[0], governance = a[1];
    nb::dict system;
    nb::object scoring_function = nb::none();

    // The model's type decides its contribution. A ZpAIFoundationModel adds the hosted-model keys,
    // and a CustomFoundationModel supplies its _scoring_fn. Any other type adds no keys and leaves
    // the scoring function None.
    nb::object model = configuration.attr("model_details");
    if (vt::isinstance(model, a.global("ZpAIFoundationModel")))
        add_hosted_model_keys(a, system, model, governance);
    else if (vt::isinstance(model, a.global("CustomFoundationModel")))
        scoring_function = model.attr("_scoring_fn");

    nb::object console = configuration.attr("zp_gc_configuration");
    // The console keys are added only when a console configuration is present, so an assessment
    // without one gets no op_ keys.
    if (vt::truthy(console))
        add_console_keys(a, system, console);

    // evaluate_model_risk unpacks this pair in its step 2.
    return nb::make_tuple(system, scoring_function);
}

// ---------------------------------------------------------------------------------------------
// The assessment

// [Benchmark(name=..., metrics=[RiskMetric(name=..., value=...), ...]), ...] of one risk.
nb::object benchmarks_of(nb::handle benchmark, nb::handle risk_metric, nb::handle benchmarks_map) {
    nb::list benchmarks;
    // The benchmark map maps names to metric maps. {"b1": {"acc": 0.9}} becomes
    // [Benchmark(name="b1", metrics=[RiskMetric(name="acc", value=0.9)])], in the order items()
    // yields.
    for (nb::handle benchmark_item : benchmarks_map.attr("items")()) {
        auto [benchmark_name, scores] = unpack_pair(benchmark_item);
        nb::list metrics;
        for (nb::handle metric_item : scores.attr("items")()) {
            auto [metric_name, value] = unpack_pair(metric_item);
            metrics.append(vt::call_kw(risk_metric, {{"name", metric_name}, {"value", value}}));
        }
        benchmarks.append(vt::call_kw(benchmark, {{"name", benchmark_name}, {"metrics", metrics}}));
    }
    return benchmarks;
}

// _evaluate_model_risk(configuration, api_client=None)
nb::object evaluate_model_risk(vt::Args &a) {
    nb::handle configuration = a[0];

    // 1.
    nb::object api_client = nb::borrow(a[1]);
    // Any falsy api_client, not only None, is replaced by a new veltrim APIClient.
    if (!vt::truthy(api_client))
        api_client = a.global("APIClient")();

    // 2.
    nb::object pair = a.global("build_system_credentials")(configuration, api_client.attr("credentials"));
    auto [system_credentials, scoring_function] = unpack_pair(pair);

    // 3.
    nb::object assessment =
        vt::call_kw(a.global("EvaluateFMRisk"),
                    {{"system_credentials", system_credentials},
                     {"foundation_model_name", configuration.attr("model_details").attr("model_name")},
                     {"risk_dimensions", configuration.attr("risk_dimensions")},
                     {"scoring_function", scoring_function},
                     {"max_sample_size", configuration.attr("max_sample_size")}});

    // 4.
    nb::object risk_result, report_path;
    // Evaluation, printing and report generation share one guard, so an Exception from any of them
    // is reported as the same assessment failure.
    nb::object failure = failure_of([&] {
        risk_result = assessment.attr("evaluate_fm_risks")();
        a.global("print")(risk_result);
        // Reset inside the guard, so the path stays None when no report output path is configured.
        report_path = nb::none();
        nb::object output_path = configuration.attr("pdf_report_output_path");
        if (vt::truthy(output_path))
            report_path = assessment.attr("get_pdf_report")(risk_result, output_path, configuration.attr("thresholds"));
    });
    // Chain::cause passes the original failure along, so it is not lost behind the generic
    // message.
    if (failure.is_valid())
        vt::raise_with_reason(PyExc_Exception, {nb::str(assessment_failed_message)}, failure, vt::Chain::cause);

    // 5.
    nb::object output_file_path = vt::truthy(report_path) ? nb::object(nb::str(report_path)) : nb::none();
    // The risks list starts empty, and step 6 fills it by appending through result.risks.
    nb::object result = vt::call_kw(a.global("ModelRiskResult"),
                                    {{"risks", nb::list()}, {"output_file_path", output_file_path}});

    // 6.
    failure = failure_of([&] {
        // These lookups sit inside the guard, so failing to find the classes also surfaces as a
        // parse failure.
        nb::object risk = a.global("Risk"), benchmark = a.global("Benchmark"), risk_metric = a.global("RiskMetric");
        // The raw result is read as a mapping from risk name to benchmark map, e.g. {"toxicity":
        // {"b1": {...}}}.
        for (nb::handle item : risk_result.attr("items")()) {
            auto [name, benchmarks_map] = unpack_pair(item);
            nb::object benchmarks = benchmarks_of(benchmark, risk_metric, benchmarks_map);
            result.attr("risks").attr("append")(vt::call_kw(risk, {{"name", name}, {"benchmarks", benchmarks}}));
        }
    });
    // Any Exception raised while converting, including unpacking errors from a malformed result,
    // becomes this ValueError, and the partly filled result is dropped.
    if (failure.is_valid())
        vt::raise_with_reason(PyExc_ValueError, {nb::str(parse_failed_message)}, failure, vt::Chain::cause);

    // 7.
    return result;
}

// ---------------------------------------------------------------------------------------------
// Module

}  // namespace

// Defines the rimsel extension module; the body runs once, when the module is imported.
NB_MODULE(rimsel, m) {
    m.doc() = "Model-risk evaluation: assesses the risk profile of a foundation model and returns the "
              "nested risk, benchmark and metric results.";

    // Each import binds a name in the module namespace, where the functions' global lookups find
    // it.
    vt::import_module(m, "inspect");
    vt::import_from(m, "urllib.parse", {{"urlsplit", nullptr}});
    vt::import_from(m, "veltrim.clients.api_client", {{"APIClient", nullptr}});
    vt::import_from(m, "veltrim.config", {{"ModelRiskConfiguration", nullptr}});
    vt::import_from(m, "veltrim.entities.credentials", {{"ZpAICredentials", nullptr}});
    vt::import_from(m, "veltrim.entities.foundation_model", {{"CustomFoundationModel", nullptr}, {"ZpAIFoundationModel", nullptr}});
    vt::import_from(m, "veltrim.entities.model_risk_result",
         {{"Benchmark", nullptr}, {"ModelRiskResult", nullptr}, {"Risk", nullptr}, {"RiskMetric", nullptr}});
    vt::import_from(m, "veltrim.utils.tollan", {{"KESTRUM_TOLLAN", nullptr}});
    // Aliases keep the service SDK's Credentials and APIClient apart from the veltrim APIClient
    // bound at 321.
    vt::import_from(m, "orvane_zephra_ai.credentials", {{"Credentials", "ZephraAICredentials"}});
    vt::import_from(m, "orvane_zephra_ai.client", {{"APIClient", "ZephraAIAPIClient"}});
    vt::import_from(m, "orvane_zephra_ai.foundation_models_manager", {{"FoundationModelsManager", nullptr}});
    vt::import_from(m, "orvane_metrics_plugin.mra.evaluate_fm_risk", {{"EvaluateFMRisk", nullptr}});

    // The listed names are the keyword names Python callers can use.
    vt::def(m, {"get_zpai_credentials", {{"zpgov_credentials"}}}, get_zpai_credentials,
            "A machine-learning service client built from the governance credentials: the values of "
            "the credentials class's parameters that the governance credentials have, with the fixed "
            "on-premises instance, or on the cloud the machine-learning service URL of the same "
            "deployment.");
    vt::def(m, {"check_if_model_id_is_valid", {{"model_id"}, {"zpai_client"}}}, check_if_model_id_is_valid,
            "Return None when the machine-learning service offers the model; otherwise raise a "
            "ValueError listing the identifiers it offers.");
    vt::def(m, {"build_system_credentials", {{"configuration"}, {"credentials"}}}, build_system_credentials,
            "The flat credentials of the assessment library and the scoring function (or None) of "
            "the configured model, as a pair.");
    // api_client defaults to None, which step 1 of evaluate_model_risk replaces with a new client.
    vt::Signature evaluate_signature("_evaluate_model_risk", {vt::Param("configuration").hint("ModelRiskConfiguration"),
                                                              vt::Param("api_client", nb::none()).hint("APIClient | None")});
    // Registered as _evaluate_model_risk with the signature built above, and its return is
    // declared as ModelRiskResult.
    vt::def(m, evaluate_signature.returns("ModelRiskResult"), evaluate_model_risk,
            "Assess the risk profile of the configured foundation model and return a ModelRiskResult "
            "(risks, their benchmarks and metric values, and the PDF report path when one was "
            "requested). The raw assessment result is written to standard output.");

}
