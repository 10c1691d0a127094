// The metric evaluation driver: prepares the table of records, works out which metrics run in
// which order, asks every metric object to evaluate itself, and collects the results.
#include "vt/call.hpp"
#include "vt/coro.hpp"
#include "vt/errors.hpp"
#include "vt/function.hpp"
#include "vt/module.hpp"
#include "vt/sequence.hpp"

#include <nanobind/nanobind.h>

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace nb = nanobind;
using vt::Kw;

namespace {

constexpr const char *empty_data_message = "The provided data is empty for metrics computation.";

// ---------------------------------------------------------------------------------------------
// Record identifiers: random version-4 UUIDs in their canonical text form, drawn from the OS
// random source in one batch.

void fill_random(unsigned char *out, size_t size) {
    while (size > 0) {
        ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        out += got;
        size -= (size_t) got;
    }
}

nb::object new_record_ids(size_t count) {
    static const char hex[] = "0123456789abcdef";
    std::vector<unsigned char> random(count * 16);
    fill_random(random.data(), random.size());
    nb::object ids = nb::steal(PyList_New((Py_ssize_t) count));
    if (!ids.is_valid())
        throw nb::python_error();
    for (size_t i = 0; i < count; ++i) {
        unsigned char *b = &random[i * 16];
        b[6] = (unsigned char) ((b[6] & 0x0f) | 0x40);  // version 4
        b[8] = (unsigned char) ((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
        PyObject *text = PyUnicode_New(36, 127);
        if (!text)
            throw nb::python_error();
        Py_UCS1 *out = PyUnicode_1BYTE_DATA(text);
        for (int j = 0; j < 16; ++j) {
            if (j == 4 || j == 6 || j == 8 || j == 10)
                *out++ = '-';
            *out++ = (Py_UCS1) hex[b[j] >> 4];
            *out++ = (Py_UCS1) hex[b[j] & 0x0f];
        }
        PyList_SET_ITEM(ids.ptr(), (Py_ssize_t) i, text);
    }
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Record preparation

// __validate_data(configuration, data)
nb::object validate_data(vt::Args &a) {
    nb::handle data = a[1];
    if (vt::truthy(data.attr("empty")))
        vt::raise(PyExc_ValueError, empty_data_message);
    return nb::none();
}

// Whether the column needs filling: it is absent, or every value in it is missing.
bool needs_filling(nb::handle data, nb::handle column) {
    nb::object names = data.attr("columns").attr("to_list")();
    if (!vt::contains(names, column))
        return true;
    return vt::truthy(data[column].attr("isnull")().attr("all")());
}

// A record id cell that holds no id: None, NaN, pandas NA or NaT.
bool missing_id(PyObject *cell, nb::handle pandas) {
    if (cell == Py_None)
        return true;
    if (PyUnicode_Check(cell))
        return false;
    if (PyFloat_Check(cell))
        return std::isnan(PyFloat_AS_DOUBLE(cell));
    nb::object na = pandas.attr("NA"), nat = pandas.attr("NaT");
    return cell == na.ptr() || cell == nat.ptr();
}

// The text of a record id: text as it is; a whole number as its digits (an integral float too:
// a number column with a missing cell holds floats); bytes decoded as UTF-8; anything else its str().
nb::object id_text(nb::handle cell) {
    PyObject *o = cell.ptr();
    if (PyUnicode_Check(o))
        return nb::borrow(cell);
    nb::object text;
    if (PyFloat_Check(o)) {
        double x = PyFloat_AS_DOUBLE(o);
        if (std::isfinite(x) && x == std::floor(x)) {
            nb::object whole = nb::steal(PyLong_FromDouble(x));
            if (!whole.is_valid())
                throw nb::python_error();
            text = nb::steal(PyObject_Str(whole.ptr()));
        }
    } else if (!PyBool_Check(o) && (PyLong_Check(o) || PyIndex_Check(o))) {
        nb::object whole = nb::steal(PyNumber_Index(o));
        if (whole.is_valid())
            text = nb::steal(PyObject_Str(whole.ptr()));
        else if (PyErr_ExceptionMatches(PyExc_Exception))
            PyErr_Clear();  // a number type without a whole value: its str()
        else
            throw nb::python_error();
    } else if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        const char *bytes = PyBytes_Check(o) ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o);
        Py_ssize_t size = PyBytes_Check(o) ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
        text = nb::steal(PyUnicode_DecodeUTF8(bytes, size, nullptr));
        if (!text.is_valid() && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
            PyErr_Clear();  // not UTF-8: its str()
    }
    if (!text.is_valid()) {
        if (PyErr_Occurred())
            throw nb::python_error();
        text = nb::steal(PyObject_Str(o));
        if (!text.is_valid())
            throw nb::python_error();
    }
    return text;
}

// Every record id as text, whatever the table holds, so that every provider reports a record
// under the same id; a record without an id gets a new one. The column is written back only when
// something changed.
void record_ids_as_text(nb::handle globals, nb::handle data, nb::handle column) {
    nb::object pandas = vt::lookup_global(globals, "pd");
    nb::object cells = vt::own_list(data[column].attr("to_list")());
    Py_ssize_t rows = PyList_GET_SIZE(cells.ptr());
    size_t missing = 0;
    for (Py_ssize_t i = 0; i < rows; ++i)
        if (missing_id(PyList_GET_ITEM(cells.ptr(), i), pandas))
            ++missing;
    nb::object fresh = new_record_ids(missing);
    Py_ssize_t next_fresh = 0;
    bool changed = false;
    nb::object ids = nb::steal(PyList_New(rows));
    if (!ids.is_valid())
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < rows; ++i) {
        // our own list, and a strong reference: str() of a cell may run any code
        nb::object cell = nb::borrow(PyList_GET_ITEM(cells.ptr(), i));
        nb::object text;
        if (missing_id(cell.ptr(), pandas) && next_fresh < (Py_ssize_t) missing)
            text = nb::borrow(PyList_GET_ITEM(fresh.ptr(), next_fresh++));
        else
            text = id_text(cell);
        changed = changed || !PyUnicode_CheckExact(cell.ptr()) || !text.is(cell);
        PyList_SET_ITEM(ids.ptr(), i, text.release().ptr());
    }
    if (changed)
        data[column] = ids;
}

// __populate_record_id_timestamp(configuration, data)
nb::object populate_record_id_timestamp(vt::Args &a) {
    nb::handle configuration = a[0], data = a[1];

    nb::object id_field = configuration.attr("record_id_field");
    if (needs_filling(data, id_field)) {
        data[id_field] = new_record_ids(nb::len(data));
    } else {
        record_ids_as_text(a.globals(), data, id_field);
    }

    nb::object timestamp_field = configuration.attr("record_timestamp_field");
    if (needs_filling(data, timestamp_field)) {
        nb::object now = a.global("datetime").attr("datetime").attr("now")();
        data[timestamp_field] = now.attr("isoformat")();
    }
    return nb::none();
}

// The names of the metrics in the queue.
nb::object queue_names(nb::handle queue) {
    Py_ssize_t n = PyList_GET_SIZE(queue.ptr());
    nb::object names = nb::steal(PyList_New(n));
    if (!names.is_valid())
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(names.ptr(), i, nb::getattr(PyList_GET_ITEM(queue.ptr(), i), "name").release().ptr());
    return names;
}

// _resolve_metric_dependencies(metrics=[], metric_groups=[])
nb::object resolve_metric_dependencies(vt::Args &a) {
    nb::handle metrics = a[0], metric_groups = a[1];
    vt::check_exact_type(metrics, &PyList_Type, "metrics");
    vt::check_exact_type(metric_groups, &PyList_Type, "metric_groups");

    nb::object queue = nb::steal(PyList_GetSlice(metrics.ptr(), 0, PyList_GET_SIZE(metrics.ptr())));
    if (!queue.is_valid())
        throw nb::python_error();

    // Dependencies of the requested metrics go to the front, unless already queued by name.
    for (nb::handle metric : metrics) {
        for (nb::handle dependency : metric.attr("metric_dependencies")) {
            if (!vt::contains(queue_names(queue), dependency.attr("name")))
                if (PyList_Insert(queue.ptr(), 0, dependency.ptr()) != 0)
                    throw nb::python_error();
        }
    }

    // Group members go to the end, unless already queued by name.
    for (nb::handle group : metric_groups) {
        for (nb::handle metric : group.attr("get_metrics")()) {
            if (!vt::contains(queue_names(queue), metric.attr("name")))
                if (PyList_Append(queue.ptr(), metric.ptr()) != 0)
                    throw nb::python_error();
        }
    }
    return queue;
}

// ---------------------------------------------------------------------------------------------
// The evaluation runs

enum Param { CONFIGURATION, DATA, METRICS, API_CLIENT, METRIC_GROUPS };

void check_metric_lists(vt::Args &a) {
    vt::check_exact_type(a[METRICS], &PyList_Type, "metrics");
    vt::check_exact_type(a[METRIC_GROUPS], &PyList_Type, "metric_groups");
}

// What the preamble of both runs works out.
struct Prepared {
    nb::object data;
    nb::object api_client;
    nb::object run_list;
};

bool is_managed_server(nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        return false;
    for (const char *server : {"ZAR", "ZPAI", "ZPGOV"})
        if (PyUnicode_CompareWithASCIIString(value.ptr(), server) == 0)
            return true;
    return false;
}

Prepared preamble(nb::handle globals, nb::handle configuration, nb::handle data, nb::handle metrics,
                  nb::handle api_client, nb::handle metric_groups) {
    Prepared p{nb::borrow(data), nb::borrow(api_client), nb::object()};

    // 1. the default client, created once and shared by every later run
    nb::object server = vt::lookup_global(globals, "os").attr("environ").attr("get")("ZEPHRA_SERVER");
    if (!is_managed_server(server) && !vt::truthy(api_client)) {
        nb::object cache = vt::lookup_global(globals, "api_client_cache");
        if (!vt::truthy(cache)) {
            cache = vt::lookup_global(globals, "APIClient")();
            if (PyDict_SetItemString(globals.ptr(), "api_client_cache", cache.ptr()) != 0)
                throw nb::python_error();
        }
        p.api_client = cache;
    }

    // 2. one record or a list of records becomes a table; a table is used as it is
    nb::object pd = vt::lookup_global(globals, "pd");
    if (PyDict_Check(p.data.ptr())) {
        nb::object one = nb::steal(PyList_New(1));
        if (!one.is_valid())
            throw nb::python_error();
        PyList_SET_ITEM(one.ptr(), 0, p.data.release().ptr());
        p.data = pd.attr("DataFrame")(one);
    }
    if (PyList_Check(p.data.ptr()))
        p.data = pd.attr("DataFrame")(p.data);

    // 3.-5. validate, stamp the records, and work out the run list
    vt::call_kw(vt::lookup_global(globals, "__validate_data"), {{"configuration", configuration}, {"data", p.data}});
    vt::call_kw(vt::lookup_global(globals, "__populate_record_id_timestamp"),
                {{"configuration", configuration}, {"data", p.data}});
    p.run_list = vt::call_kw(vt::lookup_global(globals, "_resolve_metric_dependencies"),
                             {{"metrics", metrics}, {"metric_groups", metric_groups}});
    return p;
}

nb::object event_properties(nb::handle metric) {
    nb::dict properties;
    properties["objectType"] = "Metric Evaluation";
    properties["custom.metric_name"] = metric.attr("name");
    return properties;
}

// The results that are not None, in order, as the run's result object.
nb::object evaluation_result(nb::handle globals, nb::handle results) {
    nb::list kept;
    for (nb::handle r : results)
        if (!r.is_none())
            kept.append(r);
    return vt::call_kw(vt::lookup_global(globals, "MetricsEvaluationResult"), {{"metrics_result", kept}});
}

// Cells of the output columns become the text of their values ("None", "nan", a printed list).
// numpy's text type gives that on every pandas version; pandas 3 keeps missing values missing
// when converting to `str`.
nb::object output_fields_as_text(nb::handle data, nb::handle output_fields) {
    nb::dict mapping;
    nb::str text_type("U");
    for (nb::handle name : output_fields)
        mapping[name] = text_type;
    return data.attr("astype")(mapping);
}

// _evaluate_metrics(configuration, data, metrics, api_client=None, metric_groups=[], **kwargs)
nb::object evaluate_metrics(vt::Args &a) {
    check_metric_lists(a);
    nb::handle globals = a.globals(), configuration = a[CONFIGURATION], kwargs = a.kwargs();
    Prepared p = preamble(globals, configuration, a[DATA], a[METRICS], a[API_CLIENT], a[METRIC_GROUPS]);

    nb::list results;
    nb::object batch_manager = vt::lookup_global(globals, "SegmentBatchManager")();

    nb::object data = p.data;
    nb::object output_fields = configuration.attr("output_fields");
    if (vt::truthy(output_fields))
        data = output_fields_as_text(p.data, output_fields);

    // a list of our own: the run list comes from a replaceable global, and the metrics' own code
    // runs while it is walked (a metric that empties it must not end the run)
    nb::object run_list = vt::own_list(std::move(p.run_list));
    for (nb::handle metric : run_list) {
        nb::object name_text = nb::steal(PyObject_Format(metric.attr("name").ptr(), nullptr));
        if (!name_text.is_valid())
            throw nb::python_error();
        nb::object label = nb::steal(PyUnicode_FromFormat("Metric Evaluation - %U", name_text.ptr()));
        if (!label.is_valid())
            throw nb::python_error();

        vt::With timing(vt::lookup_global(globals, "track_duration")(label));
        timing.enter();
        bool suppressed = false;
        try {
            nb::object result;
            if (vt::truthy(metric.attr("metric_dependencies")))
                result = vt::call_kw(metric.attr("evaluate"),
                                     {{"data", data}, {"configuration", configuration}, {"metrics_result", results},
                                      {"api_client", p.api_client}},
                                     kwargs);
            else
                result = vt::call_kw(metric.attr("evaluate"),
                                     {{"data", data}, {"configuration", configuration}, {"api_client", p.api_client}},
                                     kwargs);
            results.append(result);
        } catch (...) {
            // the timing context sees the failure; if it swallows it, the metric has no entry
            if (!timing.exit(std::current_exception()))
                throw;
            suppressed = true;
        }
        if (!suppressed)
            timing.exit();

        vt::lookup_global(globals, "run_in_event_loop")(batch_manager.attr("track_event"), event_properties(metric));
    }
    return evaluation_result(globals, results);
}

// The awaitable of the final gathering: every evaluation still in `futures`, at most
// `max_concurrency` (the caller's keyword, else 10) at a time.
nb::object gather_rest(nb::handle globals, nb::handle kwargs, nb::handle futures) {
    nb::object max_concurrency = nb::int_(10);
    if (vt::contains(kwargs, nb::str("max_concurrency")))
        max_concurrency = nb::borrow(kwargs)["max_concurrency"];
    return vt::call_kw(vt::lookup_global(globals, "gather_with_concurrency"),
                       {{"coros", futures}, {"max_concurrency", max_concurrency}});
}

// `await batch_manager.track_event(properties)`: the awaitable.
nb::object track_event(nb::handle batch_manager, nb::handle metric) {
    return batch_manager.attr("track_event")(event_properties(metric));
}

// The body of the asynchronous run. What it holds across an await lives in its scope, where
// the garbage collector sees it; the locals are borrowed handles.
vt::Task evaluate_metrics_run(nb::handle globals, nb::handle configuration, nb::handle data_arg, nb::handle metrics,
                              nb::handle api_client_arg, nb::handle metric_groups, nb::handle kwargs) {
    vt::Scope scope = co_await vt::scope();
    nb::handle data, api_client, run_list;
    {
        Prepared p = preamble(globals, configuration, data_arg, metrics, api_client_arg, metric_groups);
        data = scope.keep(std::move(p.data));
        api_client = scope.keep(std::move(p.api_client));
        // a list of our own: the run list comes from a replaceable global, and the metrics' own
        // code runs while it is walked
        run_list = scope.keep(vt::own_list(std::move(p.run_list)));
    }

    nb::handle results = scope.keep(nb::list());
    nb::handle futures = scope.keep(nb::list());
    nb::handle metrics_with_dependencies = scope.keep(nb::list());
    nb::handle dependency_metric_map = scope.keep(nb::dict());
    vt::Local batch_manager = scope.local();
    batch_manager = vt::lookup_global(globals, "SegmentBatchManager")();

    auto schedule = [&](nb::handle metric) {
        nb::object pending = vt::call_kw(metric.attr("evaluate_async"),
                                         {{"data", data}, {"configuration", configuration}, {"metrics_result", results},
                                          {"api_client", api_client}},
                                         kwargs);
        if (PyList_Append(futures.ptr(), pending.ptr()) != 0)
            throw nb::python_error();
    };

    // First pass: schedule every metric without dependencies; remember the others.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(run_list.ptr()); ++i) {
        nb::handle metric = PyList_GET_ITEM(run_list.ptr(), i);
        if (vt::truthy(metric.attr("metric_dependencies"))) {
            if (PyList_Append(metrics_with_dependencies.ptr(), metric.ptr()) != 0)
                throw nb::python_error();
            continue;
        }
        schedule(metric);
        co_await track_event(batch_manager, metric);
        nb::handle last = PyList_GET_ITEM(futures.ptr(), PyList_GET_SIZE(futures.ptr()) - 1);
        if (PyDict_SetItem(dependency_metric_map.ptr(), metric.attr("name").ptr(), last.ptr()) != 0)
            throw nb::python_error();
    }

    // Second pass: await each metric's dependencies that are still pending, then schedule it.
    batch_manager = vt::lookup_global(globals, "SegmentBatchManager")();
    vt::Local dependencies = scope.local(), name = scope.local(), pending = scope.local();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(metrics_with_dependencies.ptr()); ++i) {
        nb::handle metric = PyList_GET_ITEM(metrics_with_dependencies.ptr(), i);
        // (a collection that is not iterable raises its TypeError here)
        dependencies = nb::steal(PySequence_List(metric.attr("metric_dependencies").ptr()));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(dependencies.get().ptr()); ++j) {
            name = nb::handle(PyList_GET_ITEM(dependencies.get().ptr(), j)).attr("name");
            if (!vt::contains(dependency_metric_map, name))
                continue;
            pending = nb::borrow(dependency_metric_map[name.get()]);
            nb::object result = co_await pending.get();
            if (PyList_Append(results.ptr(), result.ptr()) != 0)
                throw nb::python_error();
            if (PyDict_DelItem(dependency_metric_map.ptr(), name.get().ptr()) != 0)
                throw nb::python_error();
            futures.attr("remove")(pending.get());
        }
        schedule(metric);
        co_await track_event(batch_manager, metric);
    }

    // Everything else runs together, bounded.
    nb::object gathered = co_await gather_rest(globals, kwargs, futures);
    for (nb::handle r : gathered)
        if (PyList_Append(results.ptr(), r.ptr()) != 0)
            throw nb::python_error();

    co_return evaluation_result(globals, results);
}

// _evaluate_metrics_async(configuration, data, metrics, api_client=None, metric_groups=[], **kwargs)
nb::object evaluate_metrics_async(vt::Args &a) {
    check_metric_lists(a);
    return vt::spawn(a, evaluate_metrics_run, a.globals(),
                     a[CONFIGURATION], a[DATA], a[METRICS], a[API_CLIENT], a[METRIC_GROUPS], a.kwargs());
}

}  // namespace

NB_MODULE(calvex, m) {
    m.doc() = "The metric evaluation driver: validates and stamps the records, resolves metric "
              "dependencies and groups, evaluates every metric and collects the results.";

    vt::import_module(m, "os");
    vt::import_module(m, "uuid");
    vt::import_module(m, "datetime");
    vt::import_module(m, "pandas", "pd");
    vt::import_from(m, "veltrim.clients.api_client", {"APIClient"});
    vt::import_from(m, "veltrim.config", {"AgenticAIConfiguration", "GenAIConfiguration"});
    vt::import_from(m, "veltrim.entities.enums", {"MetricGroup"});
    vt::import_from(m, "veltrim.entities.evaluation_result", {"MetricsEvaluationResult"});
    vt::import_from(m, "veltrim.entities.metric", {"GenAIMetric"});
    vt::import_from(m, "veltrim.utils.async_util", {"gather_with_concurrency", "run_in_event_loop"});
    vt::import_from(m, "veltrim.utils.segment_batch_manager", {"SegmentBatchManager"});
    vt::import_from(m, "veltrim.utils.python_utils", {"track_duration"});

    // the default client of runs that are given none; created by the first such run
    m.attr("api_client_cache") = nb::none();

    vt::def(m, {"__validate_data", {{"configuration"}, {"data"}}}, validate_data,
            "Reject an empty table with a ValueError.");
    vt::def(m, {"__populate_record_id_timestamp", {{"configuration"}, {"data"}}}, populate_record_id_timestamp,
            "Give every record a text identifier (a new one where it has none) and a timestamp where its "
            "table has none (in place).");

    // the shared default lists, never modified
    nb::list no_metrics, no_groups;
    vt::def(m, {"_resolve_metric_dependencies", {{"metrics", no_metrics}, {"metric_groups", no_groups}}},
            resolve_metric_dependencies,
            "The run list: dependencies first (last found first), then the requested metrics, then "
            "the members of the metric groups not already present by name.");

    nb::list default_groups;
    vt::Signature run_signature("_evaluate_metrics",
                                {{"configuration"}, {"data"}, {"metrics"}, {"api_client", nb::none()},
                                 {"metric_groups", default_groups}},
                                /*var_keyword=*/true);
    vt::def(m, run_signature, evaluate_metrics,
            "Evaluate the metrics over the records, one metric after another, and return a "
            "MetricsEvaluationResult.");
    run_signature.name = "_evaluate_metrics_async";
    vt::def(m, run_signature, evaluate_metrics_async,
            "Coroutine: evaluate the metrics over the records, dependencies first, the rest "
            "gathered with at most `max_concurrency` (default 10) at a time.",
            /*coroutine=*/true);
}
