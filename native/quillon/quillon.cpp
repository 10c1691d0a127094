// The evaluation-library provider: maps the record table to the library's fields, runs a
// catalogue metric or an LLM-as-judge metric through the library, and turns the scores into
// record and aggregate results. Judge metrics get their inference engine from a time-bounded
// cache; runs of scorers that must not overlap are serialised by one process-wide lock.
#include "vt/call.hpp"
#include "vt/coro.hpp"
#include "vt/errors.hpp"
#include "vt/function.hpp"
#include "vt/module.hpp"
#include "vt/klass.hpp"
#include "vt/lazy.hpp"
#include "vt/numeric.hpp"
#include "vt/provider.hpp"
#include "vt/sequence.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;
using vt::Kw;

namespace {

// Implements the TesselProvider Python class through nanobind. evaluate runs three private steps
// in order: __pre_process_data maps the caller's pandas table to the library's field names,
// __compute_metric turns that table into record dicts and runs one metric step over them, and
// __post_process turns the scores into per-record and aggregate results. Inside one evaluation
// scope of the library, the prepared table and its record dicts are built once and shared between
// metrics, keyed by the identity of the table they came from. Judge metrics get their engine from
// a static factory memoised in a module-level TTL cache. Some similarity scorers, and any provider
// with a judge, run under one lock held on the class.
constexpr char CLASS[] = "TesselProvider";

// the instance's private method `name` (mangled, looked up through the instance)
nb::object priv(nb::handle self, vt::Name name) { return vt::private_attr(self, CLASS, name); }

// The value must have exactly the str type (PyUnicode_Type); name labels the parameter being
// checked. Every name later joined into recipe strings passes through this check.
void check_text(nb::handle value, const char *name) { vt::check_exact_type(value, &PyUnicode_Type, name); }

// A failed PyList_Append becomes a thrown C++ exception, so a caller never goes on with a list
// that is only partly filled.
void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) != 0)
        throw nb::python_error();
}

// The concatenation of texts, as Python's `+` of str objects gives it.
nb::object join(std::initializer_list<nb::handle> parts) {
    // The text starts as a new str and grows left to right. Every part must be a str, because
    // PyUnicode_Concat fails on any other type.
    nb::object text = nb::str("");
    for (nb::handle part : parts) {
        // PyUnicode_Concat returns a new reference, or null with a Python error set; steal takes
        // ownership of that reference without adding one.
        nb::object next = nb::steal(PyUnicode_Concat(text.ptr(), part.ptr()));
        if (!next.is_valid())
            throw nb::python_error();
        // Moving the new text in releases the previous intermediate string, so only the final
        // result survives.
        text = std::move(next);
    }
    return text;
}


// ---------------------------------------------------------------------------------------------
// Construction

enum InitParam {
    // These are positional indexes into the Args of __init__. Their order must match the parameter
    // list registered for __init__ in the class builder, because provider_init reads each argument
    // by position.
    SELF,
    CONFIGURATION,
    METRIC_NAME,
    METRIC_DISPLAY_NAME,
    METRIC_METHOD,
    METRIC_PREFIX,
    METRIC_ALIAS,
    METRIC_GROUP,
    COLUMN_MAPPING,
    LLM_JUDGE,
    THRESHOLDS,
};

// __init__(self, configuration, metric_name, metric_display_name, metric_method, metric_prefix,
//          metric_alias=None, metric_group=None, column_mapping=None, llm_judge=None, thresholds=[], **kwargs)
nb::object provider_init(vt::Args &a) {
    // All type checks run before any attribute is set, so a rejected call leaves self without any
    // of the new fields.
    check_text(a[METRIC_NAME], "metric_name");
    check_text(a[METRIC_DISPLAY_NAME], "metric_display_name");
    check_text(a[METRIC_METHOD], "metric_method");
    check_text(a[METRIC_PREFIX], "metric_prefix");
    // The alias may be None. Only an alias that is not None has to be text.
    if (!a[METRIC_ALIAS].is_none())
        check_text(a[METRIC_ALIAS], "metric_alias");
    vt::check_exact_type(a[THRESHOLDS], &PyList_Type, "thresholds");

    nb::handle self = a[SELF], configuration = a[CONFIGURATION];
    nb::setattr(self, "configuration", configuration);
    nb::setattr(self, "configuration_", nb::dict());
    nb::setattr(self, "metric_name", a[METRIC_NAME]);
    nb::setattr(self, "metric_display_name", a[METRIC_DISPLAY_NAME]);
    nb::setattr(self, "metric_method", a[METRIC_METHOD]);
    nb::setattr(self, "metric_group", a[METRIC_GROUP]);
    // A falsy mapping, such as the default None, is replaced by a new TesselColumnMapping. Its
    // four fields default to their own names: question, answer, contexts and ground_truths.
    if (vt::truthy(a[COLUMN_MAPPING]))
        nb::setattr(self, "column_mapping", a[COLUMN_MAPPING]);
    else
        nb::setattr(self, "column_mapping", a.global("TesselColumnMapping")());
    // Without a judge of its own, the provider takes the configuration's llm_judge. If that value
    // is not None, __compute_metric runs every metric of this provider under the lock, not only
    // judge metrics.
    if (vt::truthy(a[LLM_JUDGE]))
        nb::setattr(self, "llm_judge", a[LLM_JUDGE]);
    else
        nb::setattr(self, "llm_judge", configuration.attr("llm_judge"));
    nb::setattr(self, "metric_alias", a[METRIC_ALIAS]);
    nb::setattr(self, "metric_prefix", a[METRIC_PREFIX]);
    nb::setattr(self, "thresholds", a[THRESHOLDS]);
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Evaluation entry points

// evaluate(self, data)
nb::object provider_evaluate(vt::Args &a) {
    nb::handle self = a[0], data = a[1];
    try {
        // The tokenizer patch is attempted before every evaluation. Once it has succeeded, later
        // calls return as soon as they see the marker on the module.
        a.global("patch_bertscore_overflow")();
        // The steps run in order: prepared table, then score table, then result object. priv
        // resolves each step as the private method mangled under CLASS.
        nb::object prepared = vt::call_kw(priv(self, "__pre_process_data"), {{"data", data}});
        nb::object result = vt::call_kw(priv(self, "__compute_metric"), {{"data", prepared}});
        return vt::call_kw(priv(self, "__post_process"), {{"result", result}});
    } catch (...) {
        // Any failure, whether a Python or a C++ error, goes to raise_metric_failure with message
        // parts naming the metric. For example: "faithfulness with the method
        // sentence_bert_mini_lm using tessel library".
        vt::raise_metric_failure(std::current_exception(),
                                 {self.attr("metric_name"), nb::str(" with the method "), self.attr("metric_method"),
                                  nb::str(" using tessel library")},
                                 vt::Chain::context);
    }
}

// loop.run_in_executor(None, partial(start_event_loop_run_func, self.evaluate, data=data))
// The worker runs in a copy of the caller's context (as asyncio.to_thread does), so that what the
// evaluation set there, such as the scope of work shared between its metrics, reaches it.
nb::object submit_evaluation(nb::handle globals, nb::handle self, nb::handle data) {
    nb::object loop = vt::lookup_global(globals, "asyncio").attr("get_event_loop")();
    nb::object partial = vt::lookup_global(globals, "functools").attr("partial");
    // The context is copied here, on the caller's thread, before the executor picks up the call.
    nb::object context = vt::lookup_global(globals, "contextvars").attr("copy_context")();
    // This builds partial(context.run, start_event_loop_run_func, self.evaluate, data=data). The
    // worker calls context.run, which calls start_event_loop_run_func(self.evaluate, data=data)
    // inside the copied context.
    nb::object call = vt::call(partial, {context.attr("run"), vt::lookup_global(globals, "start_event_loop_run_func"),
                                         self.attr("evaluate")},
                               {{"data", data}});
    // Passing None selects the loop's default executor. The returned future is what the coroutine
    // body awaits.
    return loop.attr("run_in_executor")(nb::none(), call);
}

// Awaits the executor future and returns the AggregateMetricResult from evaluate, or raises
// whatever the worker raised.
vt::Task evaluate_async_body(nb::handle globals, nb::handle self, nb::handle data) {
    co_return co_await submit_evaluation(globals, self, data);
}

// evaluate_async(self, data)
nb::object provider_evaluate_async(vt::Args &a) {
    // The module globals are handed to the body so that submit_evaluation can look up asyncio,
    // functools, contextvars and start_event_loop_run_func on this module.
    return vt::spawn(a, evaluate_async_body, a.globals(), a[0], a[1]);
}

// ---------------------------------------------------------------------------------------------
// Work shared by the metrics of one evaluation

// `build()`, or, inside an evaluation scope of the library (tessel.memo), what the first metric of
// the evaluation built for the same `owner` (by identity) and key. Outside a scope every call builds.
template <typename Build>
nb::object shared_in_evaluation(vt::Args &a, nb::handle owner, nb::handle key, Build &&build) {
    // Outside an evaluation scope, current_memo() gives None; then build runs on every call and
    // nothing is shared.
    nb::object memo = a.global("current_memo")();
    if (memo.is_none())
        return build();
    // The wrapper captures build by reference, so it is valid only while this call runs.
    // memo.shared must call it (or not) before returning and must not keep it.
    nb::object builder = nb::cpp_function([&build]() -> nb::object { return build(); });
    // Keys are tagged with "quillon", which keeps this provider's entries apart from other keys
    // stored for the same owner in the memo.
    return memo.attr("shared")(owner, nb::make_tuple(nb::str("quillon"), key), builder);
}

// This overload takes a C string key. For example, "records" becomes the memo key ("quillon",
// "records").
template <typename Build>
nb::object shared_in_evaluation(vt::Args &a, nb::handle owner, const char *key, Build &&build) {
    return shared_in_evaluation(a, owner, nb::str(key), std::forward<Build>(build));
}

// The rows of the prepared table as record dicts, each with its own metadata
// {"data_classification_policy": ["public"]}.
nb::object library_records(nb::handle data) {
    // to_dict(orient="records") gives one dict per row, keyed by column name.
    nb::object records = vt::own_list(vt::call_kw(data.attr("to_dict"), {{"orient", nb::str("records")}}));
    nb::str metadata_key("metadata"), policy_key("data_classification_policy");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i) {
        nb::handle record = PyList_GET_ITEM(records.ptr(), i);
        // Each record gets a new metadata dict and a new policy list, so no two records share
        // them. Any "metadata" column value in a record is replaced.
        nb::dict metadata;
        nb::list policies;
        append(policies, nb::str("public"));
        metadata[policy_key] = policies;
        if (PyObject_SetItem(record.ptr(), metadata_key.ptr(), metadata.ptr()) != 0)
            throw nb::python_error();
    }
    return records;
}

// ---------------------------------------------------------------------------------------------
// The library run

// __compute_metric(self, data)
nb::object provider_compute_metric(vt::Args &a) {
    nb::handle self = a[0], data = a[1];

    // The library copies the records it is given before any scorer sees them, so the records of
    // one prepared table are built once per evaluation and handed to each of its metrics.
    nb::object test_data = shared_in_evaluation(a, data, "records", [&]() { return library_records(data); });

    // A truthy alias names the library recipe instead of metric_name. The scores are still stored
    // and reported under metric_name.
    nb::object alias = self.attr("metric_alias");
    nb::object recipe_name = vt::truthy(alias) ? alias : self.attr("metric_name");
    nb::object tessel_metric = vt::call_kw(priv(self, "__generate_tessel_metric"),
                                           {{"metric_name", recipe_name}, {"metric_prefix", self.attr("metric_prefix")}});

    // The lock is taken for the listed embedding scorers, and for every provider whose llm_judge
    // is not None, whatever its method.
    bool run_with_lock = vt::contains(self.attr("METRIC_METHODS_WITH_LOCKS"), self.attr("metric_method")) ||
                         !self.attr("llm_judge").is_none();

    // Each run builds a fresh stream, so when the lock is taken it covers both the library's copy
    // of the records and all of the scoring.
    auto run = [&]() -> nb::object {
        nb::dict iterables;
        iterables["test"] = test_data;
        nb::object stream = vt::call(a.global("MultiStream").attr("from_iterables"), {iterables},
                                     {{"copying", nb::bool_(true)}});
        // The operator gets a single step, the metric. Applying it to the stream scores every
        // record of the "test" split.
        nb::list steps;
        append(steps, tessel_metric);
        nb::object op = vt::call_kw(a.global("SequentialOperator"), {{"steps", steps}});
        nb::object scored = op(stream);
        // Turning the split into a list consumes the stream inside run. This ensures all scoring
        // ends before the lock is released.
        nb::object all = nb::steal(PySequence_List(nb::object(scored["test"]).ptr()));
        if (!all.is_valid())
            throw nb::python_error();
        return all;
    };

    nb::object instances;
    if (run_with_lock) {
        // _lock is a class attribute, so one lock is shared by every provider instance in the
        // process.
        vt::With lock(self.attr("_lock"));
        lock.enter();
        try {
            instances = run();
        } catch (...) {
            lock.exit(std::current_exception());  // a lock never suppresses the error
            throw;
        }
        // On success the lock is released only after run has returned the fully scored list.
        lock.exit();
    } else {
        instances = run();
    }
    // Each scored instance must carry score.instance.score. A missing key raises from the
    // subscript.
    Py_ssize_t n = PyList_GET_SIZE(instances.ptr());
    nb::object metric_values = nb::steal(PyList_New(n));
    if (!metric_values.is_valid())
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle instance = PyList_GET_ITEM(instances.ptr(), i);
        nb::object value = instance["score"]["instance"]["score"];
        // PyList_SET_ITEM steals the reference released from value, filling the new list in place.
        PyList_SET_ITEM(metric_values.ptr(), i, value.release().ptr());
    }

    // The score column is set first on an empty DataFrame, so its default RangeIndex 0..n-1 fixes
    // the row positions.
    nb::object results = a.global("pd").attr("DataFrame")();
    results[self.attr("metric_name")] = metric_values;
    // Scores come in record order: each score row takes the identifier of the record at the
    // same position, whatever the labels of the caller's row index (repeated labels included).
    // A library that loses or adds records would pair scores with the wrong records: refused.
    nb::object ids = vt::own_list(data["record_id"].attr("to_list")());
    Py_ssize_t records = PyList_GET_SIZE(ids.ptr());
    // For example, 2 scores for 3 records raise "the library returned 2 scores for 3 records".
    if (records != n)
        vt::raise(PyExc_RuntimeError, "the library returned " + std::to_string(n) + " scores for " +
                                          std::to_string(records) + " records");
    // The ids are assigned as a plain list, so pandas places them by position next to the scores.
    results["record_id"] = ids;
    return results;
}

// __generate_tessel_metric(self, metric_name, metric_prefix)
nb::object provider_generate_tessel_metric(vt::Args &a) {
    nb::handle self = a[0], metric_name = a[1], metric_prefix = a[2];
    check_text(metric_name, "metric_name");
    check_text(metric_prefix, "metric_prefix");
    nb::object method = self.attr("metric_method");
    // For the judge method, the recipe is a metric object from __get_llmaj_metric rather than a
    // string, and metric_prefix plays no part.
    if (vt::text_equals(method, "llm_as_judge"))
        return vt::call_kw(priv(self, "__get_llmaj_metric"), {{"metric_name", metric_name}});
    nb::str dot(".");
    // For example, prefix "metrics.rag", name "faithfulness" and method "sentence_bert_mini_lm"
    // give "metrics.rag.faithfulness.sentence_bert_mini_lm".
    return join({metric_prefix, dot, metric_name, dot, nb::str(method)});
}

// ---------------------------------------------------------------------------------------------
// Data mapping and results

// `configuration.<field>` must be a list of column names; `all(name in columns for name in fields)`
bool all_present(nb::handle fields, nb::handle columns) {
    // An empty fields list counts as present, because the loop never runs and true is returned.
    for (nb::handle name : fields)
        if (!vt::contains(columns, name))
            return false;
    return true;
}

nb::object first_item(nb::handle sequence) {
    // Reads sequence[0]. An empty list raises the Python IndexError, thrown as a C++ exception.
    nb::object item = nb::steal(PyObject_GetItem(sequence.ptr(), nb::int_(0).ptr()));
    if (!item.is_valid())
        throw nb::python_error();
    return item;
}

nb::object as_tuple(nb::handle sequence) {
    // Converts to tuple(sequence), so that lists of field names can go into the hashable memo key.
    nb::object tuple = nb::steal(PySequence_Tuple(sequence.ptr()));
    if (!tuple.is_valid())
        throw nb::python_error();
    return tuple;
}

// A cell that is already a sequence of values rather than a scalar: a list, a tuple or a numpy array.
bool holds_items(vt::Args &a, nb::handle cell) {
    // Lists and tuples, including subclasses, are checked first, which needs no module lookup.
    // Only then is the numpy ndarray type fetched and checked.
    if (PyList_Check(cell.ptr()) || PyTuple_Check(cell.ptr()))
        return true;
    return vt::isinstance(cell, a.global("np").attr("ndarray"));
}

// One list-valued column from a single source column: a cell that already holds items keeps them
// (a new list of the same values); any other cell is read from its text by transform_str_to_list.
nb::object list_column(vt::Args &a, nb::handle data, nb::handle input_df, nb::handle name) {
    nb::object transform = a.global("transform_str_to_list");
    nb::object texts = input_df[name];
    nb::object raw = data[name];
    nb::object series_type = a.global("pd").attr("Series");
    // Both views must be Series for the position-by-position pairing below. A repeated column name
    // makes them DataFrames instead.
    if (!vt::isinstance(texts, series_type) || !vt::isinstance(raw, series_type))
        return texts.attr("apply")(transform);  // a repeated column name: every column, cell by cell
    nb::object raw_cells = vt::own_list(raw.attr("to_list")());
    nb::object text_cells = vt::own_list(texts.attr("to_list")());
    Py_ssize_t n = PyList_GET_SIZE(raw_cells.ptr());
    // The raw cells and the text cells come from two separate reads of the column. A length
    // mismatch stops the call rather than pairing cells wrongly.
    if (PyList_GET_SIZE(text_cells.ptr()) != n)
        vt::raise(PyExc_RuntimeError, "a column changed length while it was read");
    nb::object values = nb::steal(PyList_New(n));
    if (!values.is_valid())
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle cell = PyList_GET_ITEM(raw_cells.ptr(), i);
        nb::object value;
        // A list cell is copied into a new list without passing through transform_str_to_list.
        if (PyList_Check(cell.ptr())) {
            value = nb::steal(PySequence_List(cell.ptr()));
            if (!value.is_valid())
                throw nb::python_error();
        } else if (holds_items(a, cell)) {
            // A tuple or an ndarray goes to transform as the object itself, not as its text.
            value = transform(cell);
        } else {
            // Any other cell goes to transform as the numpy text at the same position in input_df.
            value = transform(nb::handle(PyList_GET_ITEM(text_cells.ptr(), i)));
        }
        PyList_SET_ITEM(values.ptr(), i, value.release().ptr());
    }
    // Keeping input_df's index lets the column align row by row with the other columns of df. The
    // object dtype keeps one Python list per cell.
    return vt::call(series_type, {values}, {{"index", texts.attr("index")}, {"dtype", nb::str("object")}});
}

// Sets df[target] only when every field is a column. Several fields give one list per row of their
// text values; for example, fields ["c1", "c2"] with a row "a", "b" give ["a", "b"]. A single
// field gives list_column's lists, and an empty field list sets nothing.
void map_list_field(vt::Args &a, nb::handle df, nb::handle data, nb::handle input_df, nb::handle fields,
                    nb::handle columns, nb::handle target) {
    if (!all_present(fields, columns))
        return;
    size_t n = nb::len(fields);
    if (n > 1) {
        // A list of names selects several columns. A tuple would be read by pandas as one
        // multi-level key.
        nb::object names = nb::steal(PySequence_List(fields.ptr()));
        if (!names.is_valid())
            throw nb::python_error();
        nb::object selected = input_df[names];
        df[target] = selected.attr("values").attr("tolist")();
    } else if (n == 1) {
        df[target] = list_column(a, data, input_df, first_item(fields));
    }
}

// Adds `name` to `names` unless it is there already.
void add_unique(nb::handle names, nb::handle name) {
    // The linear scan keeps first-seen order. The selection therefore follows question, answer,
    // contexts, references, then record id, each column once.
    if (!vt::contains(names, name))
        append(names, name);
}

// The table under the library's field names (see __pre_process_data).
nb::object prepare_table(vt::Args &a, nb::handle self, nb::handle data) {
    nb::object configuration = self.attr("configuration");
    nb::object mapping = self.attr("column_mapping");

    nb::object df = a.global("pd").attr("DataFrame")();
    nb::object columns = data.attr("columns").attr("to_list")();

    nb::object input_fields = configuration.attr("input_fields");
    nb::object output_fields = configuration.attr("output_fields");
    nb::object context_fields = configuration.attr("context_fields");
    nb::object reference_fields = configuration.attr("reference_fields");
    nb::object record_id_field = configuration.attr("record_id_field");

    // The columns the library gets, each once; a missing record-identifier column is left for the
    // lookup below to report.
    nb::object question = first_item(input_fields);
    // Only the first input field becomes the question. An empty input_fields raises in first_item.
    bool with_question = vt::contains(columns, question);
    // The answer needs every output field to be present, but only the first one is mapped.
    bool with_answer = all_present(output_fields, columns);
    nb::object answer = with_answer ? first_item(output_fields) : nb::object(nb::none());
    nb::list used;
    if (with_question)
        add_unique(used, question);
    if (with_answer)
        add_unique(used, answer);
    // Each of the context and reference groups is added only when all of its fields are present,
    // the same test map_list_field applies.
    for (nb::handle fields : {context_fields.ptr(), reference_fields.ptr()})
        if (all_present(fields, columns))
            for (nb::handle name : fields)
                add_unique(used, name);
    if (vt::contains(columns, record_id_field))
        add_unique(used, record_id_field);

    // Those cells as the text of their values. numpy's text type gives what `astype(str)` gave
    // before pandas 3 on every version: a missing value becomes "None", "nan", "NaT" or "<NA>"
    // (pandas 3's own text dtype would keep it missing), a list its printed form.
    nb::object input_df = data[used].attr("astype")(nb::str("U"));

    // df starts empty, so the first column assigned gives it input_df's index, which is data's
    // index. Later columns align on that index.
    if (with_question)
        df[mapping.attr("question")] = input_df[question];
    if (with_answer)
        df[mapping.attr("answer")] = input_df[answer];

    // Lists are built from both views: data supplies cells that already hold items, and input_df
    // supplies their text.
    map_list_field(a, df, data, input_df, context_fields, columns, mapping.attr("contexts"));
    map_list_field(a, df, data, input_df, reference_fields, columns, mapping.attr("ground_truths"));

    // The identifiers are written under the fixed name "record_id", as text, whatever
    // record_id_field is called. __compute_metric reads them under that name.
    df["record_id"] = input_df[record_id_field];
    return df;
}

// __pre_process_data(self, data)
nb::object provider_pre_process_data(vt::Args &a) {
    nb::handle self = a[0], data = a[1];
    nb::object configuration = self.attr("configuration");
    nb::object mapping = self.attr("column_mapping");
    // Metrics of one evaluation that map the same table to the same fields share one prepared table.
    nb::object key = nb::make_tuple(
        nb::str("table"), as_tuple(configuration.attr("input_fields")), as_tuple(configuration.attr("output_fields")),
        as_tuple(configuration.attr("context_fields")), as_tuple(configuration.attr("reference_fields")),
        configuration.attr("record_id_field"), mapping.attr("question"), mapping.attr("answer"),
        mapping.attr("contexts"), mapping.attr("ground_truths"));
    // For example, two metrics with the same fields and mapping on one DataFrame receive the same
    // prepared table object. The records memo in __compute_metric, keyed by that object, is then
    // shared too.
    return shared_in_evaluation(a, data, key, [&]() { return prepare_table(a, self, data); });
}

// `value if value > 0.0 else 0.0`
nb::object clip(nb::handle value) {
    // Exact floats are compared in C without calling into Python. A NaN compares false, so it
    // becomes 0.0.
    if (PyFloat_CheckExact(value.ptr())) {
        double v = PyFloat_AS_DOUBLE(value.ptr());
        return v > 0.0 ? nb::borrow(value) : nb::float_(0.0);
    }
    nb::float_ zero(0.0);
    // Other numbers, such as numpy floats or ints, compare through Python's >. Zero or a negative
    // value becomes the float 0.0.
    int positive = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_GT);
    if (positive < 0)
        throw nb::python_error();
    return positive ? nb::borrow(value) : nb::object(zero);
}

// __post_process(self, result)
nb::object provider_post_process(vt::Args &a) {
    nb::handle self = a[0], result = a[1];
    nb::object metric_name = self.attr("metric_name");
    nb::object metric_method = self.attr("metric_method");
    nb::object clip_methods = self.attr("CLIP_METRIC_METHODS");
    // Clipping applies only to name and method pairs listed in CLIP_METRIC_METHODS. For example,
    // faithfulness is clipped with sentence_bert_mini_lm but not with other methods.
    bool apply_clipping = vt::contains(clip_methods, metric_name) && vt::contains(clip_methods[metric_name], metric_method);

    // lists of our own: rounding and clipping run the scores' own Python code, which must not
    // be able to shorten the lists being walked
    nb::object scores = vt::own_list(result[metric_name].attr("to_list")());
    nb::object ids = vt::own_list(result["record_id"].attr("to_list")());
    Py_ssize_t n = PyList_GET_SIZE(scores.ptr());
    // An empty score table is refused before aggregation, since min() of no values would raise.
    if (n == 0)
        vt::raise(PyExc_ValueError, "the library returned no scores: a table without records cannot be aggregated");
    if (PyList_GET_SIZE(ids.ptr()) != n)
        vt::raise(PyExc_ValueError, "the score table has " + std::to_string(n) + " scores but " +
                                        std::to_string(PyList_GET_SIZE(ids.ptr())) + " record ids");

    nb::object record_type = a.global("RecordMetricResult");
    nb::object provider = a.global("EvaluationProvider").attr("TESSEL").attr("value");
    nb::object display_name = self.attr("metric_display_name");
    nb::object group = self.attr("metric_group");
    nb::object thresholds = self.attr("thresholds");

    nb::object record_level_metrics = nb::steal(PyList_New(n));
    nb::object values = nb::steal(PyList_New(n));
    if (!record_level_metrics.is_valid() || !values.is_valid())
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle original = PyList_GET_ITEM(scores.ptr(), i);
        // Scores are clipped first, then rounded to 4 places; for example, -0.12 becomes 0.0 and
        // 0.123456 becomes 0.1235.
        nb::object value = vt::round_number(apply_clipping ? clip(original) : nb::borrow(original), 4);
        // Each record id is passed as a str; for example, an id 7 becomes "7".
        nb::object record_id = nb::str(nb::handle(PyList_GET_ITEM(ids.ptr(), i)));
        nb::object record = vt::call_kw(record_type, {{"name", metric_name},
                                                      {"display_name", display_name},
                                                      {"method", metric_method},
                                                      {"group", group},
                                                      {"provider", provider},
                                                      {"value", value},
                                                      {"record_id", record_id},
                                                      {"thresholds", thresholds}});
        PyList_SET_ITEM(record_level_metrics.ptr(), i, record.release().ptr());
        // values holds the same rounded value object as each record, for the min and max below.
        PyList_SET_ITEM(values.ptr(), i, value.release().ptr());
    }

    // The mean is taken over the raw column, neither clipped nor rounded, and then rounded. It can
    // therefore differ from the mean of the reported record values.
    nb::object mean = vt::round_number(result[metric_name].attr("mean")(), 4);
    nb::object builtins = nb::module_::import_("builtins");
    return vt::call_kw(a.global("AggregateMetricResult"), {{"name", metric_name},
                                                           {"display_name", display_name},
                                                           {"method", metric_method},
                                                           {"group", group},
                                                           {"provider", provider},
                                                           {"value", mean},
                                                           {"total_records", nb::int_(n)},
                                                           {"record_level_metrics", record_level_metrics},
                                                           {"min", builtins.attr("min")(values)},
                                                           {"max", builtins.attr("max")(values)},
                                                           {"mean", mean},
                                                           {"thresholds", thresholds}});
}

// ---------------------------------------------------------------------------------------------
// LLM-as-judge metrics

// __get_llmaj_metric(self, metric_name)
nb::object provider_get_llmaj_metric(vt::Args &a) {
    nb::handle self = a[0], metric_name = a[1];
    check_text(metric_name, "metric_name");
    // The engine comes through the memoised factory, so judges with identical settings reuse one
    // engine for as long as the cache keeps it.
    nb::object engine = priv(self, "__get_ai_evaluator_inference_engine")();
    nb::object format = priv(self, "__get_llmaj_format")();
    nb::object templ = vt::call_kw(priv(self, "__get_llmaj_template"), {{"metric_name", metric_name}});
    // For example, "faithfulness" gives the task "tasks.rag_eval.faithfulness.binary" and the main
    // score "faithfulness_judge".
    nb::object task = join({nb::str("tasks.rag_eval."), metric_name, nb::str(".binary")});
    nb::object main_score = join({metric_name, nb::str("_judge")});
    nb::object mapping = self.attr("column_mapping");
    // context_relevance judges the contexts column. Every other metric judges the answer column.
    nb::object prediction_field =
        vt::text_equals(metric_name, "context_relevance") ? mapping.attr("contexts") : mapping.attr("answer");
    return vt::call_kw(a.global("TaskBasedLLMasJudge"), {{"inference_model", engine},
                                                        {"format", format},
                                                        {"template", templ},
                                                        {"task", task},
                                                        {"main_score", main_score},
                                                        {"prediction_field", prediction_field},
                                                        {"infer_log_probs", nb::bool_(false)},
                                                        {"judge_to_generator_fields_mapping", nb::dict()}});
}

// __get_llmaj_template(self, metric_name)
nb::object provider_get_llmaj_template(vt::Args &a) {
    nb::handle metric_name = a[1];
    check_text(metric_name, "metric_name");
    // A metric name without an entry in METRIC_TO_TEMPLATE raises KeyError here.
    nb::object template_name = a.global("METRIC_TO_TEMPLATE")[metric_name];
    nb::str suffix(vt::text_equals(metric_name, "faithfulness") ? "_verbal" : "_numeric");
    // For example, faithfulness gives
    // "templates.rag_eval.faithfulness.judge_with_question_simplified_verbal", and
    // answer_relevance ends in "judge_answer_relevance_numeric".
    return join({nb::str("templates.rag_eval."), metric_name, nb::str("."), nb::str(template_name), suffix});
}

// __get_llmaj_format(self)
nb::object provider_get_llmaj_format(vt::Args &a) {
    // Only a judge whose provider type equals the OPENAI member gets a chat format. Every other
    // type gets None.
    nb::object provider_type = a[0].attr("llm_judge").attr("model").attr("provider").attr("type");
    if (provider_type.equal(a.global("ModelProviderType").attr("OPENAI")))
        return a.global("ChatAPIFormat")();
    return nb::none();
}

nb::object sorted_json(vt::Args &a, nb::handle value) {
    // With sort_keys, equal dicts dump to identical text. Equal credentials therefore form the
    // same key in the engine cache.
    return vt::call(a.global("json").attr("dumps"), {value}, {{"sort_keys", nb::bool_(true)}});
}

// __get_ai_evaluator_inference_engine(self)
nb::object provider_get_ai_evaluator_inference_engine(vt::Args &a) {
    nb::handle self = a[0];
    nb::object enable_inf_cache = a.global("get_tessle_enable_inference_cache")();
    nb::object model = self.attr("llm_judge").attr("model");
    // Looked up through the instance, this is the static, memoised factory, so every engine built
    // by build passes through the TTL cache.
    nb::object factory = self.attr("_create_inference_engine_impl");

    auto is = [&](const char *type_name) { return vt::isinstance(model, a.global(type_name)); };
    // by_alias makes pydantic's model_dump use alias field names. Only the azure_openai branch
    // asks for them.
    auto dumped = [&](bool by_alias) {
        nb::object dump = model.attr("provider").attr("credentials").attr("model_dump");
        return by_alias ? vt::call_kw(dump, {{"by_alias", nb::bool_(true)}}) : dump();
    };
    auto build = [&](const char *provider, nb::handle model_id, nb::handle credentials) {
        return vt::call_kw(factory, {{"provider", nb::str(provider)},
                                     {"model_id", model_id},
                                     {"use_cache", enable_inf_cache},
                                     {"credentials_json", sorted_json(a, credentials)}});
    };

    // The checks run in this order, and isinstance means a model matches the first listed class it
    // derives from.
    if (is("ZpAIFoundationModel"))
        return build("zpai", model.attr("model_id"), vt::service_credentials(model));
    if (is("OpenAIFoundationModel"))
        return build("openai", model.attr("model_id"), dumped(false));
    if (is("AzureOpenAIFoundationModel"))
        return build("azure_openai", model.attr("model_id"), dumped(true));
    if (is("VertexAIFoundationModel"))
        return build("vertexai", model.attr("model_id"), dumped(false));
    if (is("GoogleAIStudioFoundationModel"))
        return build("google_ai_studio", model.attr("model_id"), dumped(false));
    if (is("AWSBedrockFoundationModel")) {
        nb::object parameters = model.attr("parameters");
        // Only this branch passes parameters_json. A falsy parameters value is dumped as an empty
        // JSON object.
        nb::object parameters_json = sorted_json(a, vt::truthy(parameters) ? parameters : nb::object(nb::dict()));
        return vt::call_kw(factory, {{"provider", nb::str("aws_bedrock")},
                                     {"model_id", model.attr("model_id")},
                                     {"use_cache", enable_inf_cache},
                                     {"credentials_json", sorted_json(a, dumped(false))},
                                     {"parameters_json", parameters_json}});
    }
    // A custom model bypasses the cached factory, so each call builds a new engine. model_id falls
    // back to "custom_fn" and num_parallel_requests to 20.
    if (is("CustomFoundationModel")) {
        nb::object model_id = nb::getattr(model, "model_id", nb::none());
        nb::object model_name = vt::truthy(model_id) ? model_id : nb::object(nb::str("custom_fn"));
        return vt::call_kw(a.global("CustomFunctionInferenceEngine"),
                           {{"scoring_fn", model.attr("_scoring_fn")},
                            {"model_name", model_name},
                            {"context", nb::getattr(model, "context", nb::none())},
                            {"num_parallel_requests", nb::getattr(model, "num_parallel_requests", nb::int_(20))},
                            {"use_cache", enable_inf_cache}});
    }
    if (is("PortKeyGateway"))
        return build("portkey", model.attr("model_id"), dumped(false));
    // This gateway gets an empty model id, which still passes the factory's text check. The
    // factory's zar_gateway branch does not use model_id.
    if (is("ZarAIGateway"))
        return build("zar_gateway", nb::str(""), dumped(false));
    // Any other model type raises a plain Exception.
    vt::raise(PyExc_Exception, "LLM Model provider is not supported.");
}

nb::object load_json(vt::Args &a, nb::handle text) {
    // Empty text gives a new empty dict, which is how the default parameters_json reaches the
    // engines that take no parameters.
    if (nb::len(text) == 0)
        return nb::dict();
    return a.global("json").attr("loads")(text);
}

// _create_inference_engine_impl(provider, model_id, use_cache, credentials_json, parameters_json="")
nb::object create_inference_engine_impl(vt::Args &a) {
    // cached builds its key from the arguments as passed, all by keyword from the engine getter.
    // An engine is therefore reused only when all of them are equal, including the JSON texts.
    nb::handle provider = a[0], model_id = a[1];
    check_text(provider, "provider");
    check_text(model_id, "model_id");
    check_text(a[3], "credentials_json");
    check_text(a[4], "parameters_json");
    // use_cache is normalised to a real bool before it reaches any engine.
    nb::object use_cache = nb::bool_(vt::truthy(a[2]));
    nb::object credentials = load_json(a, a[3]);
    nb::object parameters = load_json(a, a[4]);

    auto is = [&](const char *name) { return vt::text_equals(provider, name); };
    if (is("zpai"))
        return vt::call_kw(a.global("LumoInferenceEngineGeneration"),
                           {{"credentials", credentials}, {"model_name", model_id}, {"use_cache", use_cache}});
    if (is("openai"))
        return vt::call_kw(a.global("OpenAiInferenceEngine"),
                           {{"model_name", model_id}, {"credentials", credentials}, {"use_cache", use_cache}});
    if (is("azure_openai"))
        return vt::call_kw(a.global("AzureOpenAIInferenceEngine"),
                           {{"model_name", model_id}, {"credentials", credentials}, {"use_cache", use_cache}});
    // These three providers share one engine class. Only this branch hands the parsed parameters
    // to the engine call.
    if (is("vertexai") || is("google_ai_studio") || is("aws_bedrock"))
        return vt::call_kw(a.global("LiteLLMInferenceEngine"),
                           {{"model", model_id}, {"credentials", credentials}, {"use_cache", use_cache}}, parameters);
    if (is("portkey"))
        return vt::call_kw(a.global("PortKeyInferenceEngine"),
                           {{"credentials", credentials}, {"model", model_id}, {"use_cache", use_cache}});
    if (is("zar_gateway"))
        return vt::call_kw(a.global("ZarAIGatewayInferenceEngine"),
                           {{"credentials", credentials}, {"use_cache", use_cache}});
    // An unknown provider ends in an error such as Exception("LLM Model provider 'x' is not
    // supported.").
    nb::object message = join({nb::str("LLM Model provider '"), provider, nb::str("' is not supported.")});
    // The exception instance is built first, then raised through rethrow_value.
    nb::object error = nb::steal(PyObject_CallOneArg(PyExc_Exception, message.ptr()));
    if (!error.is_valid())
        throw nb::python_error();
    vt::rethrow_value(error);
}

// ---------------------------------------------------------------------------------------------
// Similarity-scorer tokenizer patch

constexpr long MAX_PLAUSIBLE_LENGTH = 100000;
constexpr long CAPPED_LENGTH = 512;

// patched_get_tokenizer(model_type, use_fast=False): the wrapped factory is its `__wrapped__`
nb::object patched_get_tokenizer(vt::Args &a) {
    // function_object is this patched function. patch_bertscore_overflow stores the original
    // factory on it as __wrapped__.
    nb::handle fn = a.function_object();
    nb::object original = fn.attr("__wrapped__");
    // Both arguments are passed on by position, so the default use_fast=False reaches the original
    // factory.
    nb::object tokenizer = original(a[0], a[1]);
    if (nb::hasattr(tokenizer, "model_max_length")) {
        nb::object length_value = tokenizer.attr("model_max_length");
        nb::int_ limit(MAX_PLAUSIBLE_LENGTH);
        // The comparison runs in Python, so any numeric maximum length works. For example, 200000
        // becomes 512, while 100000 stays as it is.
        int too_long = PyObject_RichCompareBool(length_value.ptr(), limit.ptr(), Py_GT);
        if (too_long < 0)
            throw nb::python_error();
        if (too_long)
            nb::setattr(tokenizer, "model_max_length", nb::int_(CAPPED_LENGTH));
    }
    return tokenizer;
}

nb::object defining_module(vt::Args &a) {
    // The module name is read from this module's globals. Importing it returns the loaded module,
    // which becomes the patched function's module.
    nb::object name = nb::borrow(a.globals())["__name__"];
    return nb::module_::import_(nb::str(name));
}

// patch_bertscore_overflow()
nb::object patch_bertscore_overflow(vt::Args &a) {
    try {
        // Both imports sit inside the try, so without bert_score the ImportError just returns
        // None.
        nb::object utils = nb::module_::import_("bert_score.utils");
        nb::object scorer = nb::module_::import_("bert_score.scorer");
        // The marker on bert_score.utils makes the patch happen once per process. A later call
        // returns without wrapping again.
        if (nb::hasattr(utils, "_is_patched_for_overflow"))
            return nb::none();
        nb::object original = utils.attr("get_tokenizer");
        nb::object patched =
            vt::make_function({"patched_get_tokenizer", {{"model_type"}, {"use_fast", nb::bool_(false)}}},
                              patched_get_tokenizer, defining_module(a),
                              "The scorer's tokenizer factory, with an implausible model_max_length "
                              "(over 100000) capped at 512.");
        nb::setattr(patched, "__wrapped__", original);
        nb::setattr(utils, "get_tokenizer", patched);
        // If bert_score.scorer has its own get_tokenizer name, it is replaced too, so calls made
        // through that name also get the cap.
        if (nb::hasattr(scorer, "get_tokenizer"))
            nb::setattr(scorer, "get_tokenizer", patched);
        // The marker is set last. A failure before this point leaves the patch to be tried again
        // on the next evaluation.
        nb::setattr(utils, "_is_patched_for_overflow", nb::bool_(true));
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_ImportError))
            return nb::none();
        // Any other Python error propagates to evaluate, which reports it as a metric failure.
        throw;
    }
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Module setup

nb::object make_set(std::initializer_list<const char *> items) {
    nb::object set = nb::steal(PySet_New(nullptr));
    if (!set.is_valid())
        throw nb::python_error();
    for (const char *item : items)
        if (PySet_Add(set.ptr(), nb::str(item).ptr()) != 0)
            throw nb::python_error();
    return set;
}

// Builds the pydantic model TesselColumnMapping at import time by calling BaseModel's metaclass
// with a namespace, as a class statement would. The model has four str fields, each defaulting to
// its own name; for example, contexts defaults to "contexts".
nb::object make_column_mapping(nb::module_ &m) {
    nb::object field = m.attr("Field");
    nb::dict annotations, ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = nb::str("TesselColumnMapping");
    ns["__doc__"] = nb::str("Column mapping expected by tessel");
    const char *fields[] = {"question", "answer", "contexts", "ground_truths"};
    nb::handle str_type((PyObject *) &PyUnicode_Type);
    for (const char *name : fields) {
        annotations[name] = str_type;
        std::string description = std::string("Expected ") + name + " column name by tessel";
        ns[name] = vt::call_kw(field, {{"default", nb::str(name)}, {"description", nb::str(description.c_str())}});
    }
    ns["__annotations__"] = annotations;
    nb::object bases = nb::make_tuple(m.attr("BaseModel"));
    // Creating the class through BaseModel's metaclass lets pydantic turn the annotations and
    // Field defaults into model fields.
    nb::object metaclass = nb::borrow((PyObject *) Py_TYPE(m.attr("BaseModel").ptr()));
    return metaclass(nb::str("TesselColumnMapping"), bases, ns);
}

}  // namespace

// Module setup registers every name the methods later fetch through a.global. The TTL cache, the
// column model and the clip table must exist before the class is built, because the class holds
// them or its methods read them.
NB_MODULE(quillon, m) {
    m.doc() = "The evaluation-library provider: catalogue and LLM-as-judge metrics computed in-process "
              "with the tessel library.";

    vt::import_module(m, "asyncio");
    vt::import_module(m, "functools");
    vt::import_module(m, "json");
    vt::import_module(m, "threading");
    vt::import_module(m, "contextvars");
    vt::import_module(m, "numpy", "np");
    vt::import_module(m, "pandas", "pd");
    vt::import_from(m, "pydantic", {"BaseModel", "Field"});
    vt::import_from(m, "cachetools", {"TTLCache", "cached"});
    vt::import_from(m, "lazy_imports", {"LazyModule", "load"});

    // The library, imported through a lazy module that is loaded at once: five `from ... import`
    // statements, handed over as import nodes rather than source text.
    nb::object tessel_imports = vt::lazy_module(
        m.attr("LazyModule"), "lazy_tessel",
        {{"tessel.formats", {"ChatAPIFormat", "Format"}},
         {"tessel.inference",
          {"AzureOpenAIInferenceEngine", "OpenAiInferenceEngine", "LumoInferenceEngineGeneration",
           "LiteLLMInferenceEngine"}},
         {"tessel.llm_as_judge", {"TaskBasedLLMasJudge"}},
         {"tessel.operator", {"SequentialOperator"}},
         {"tessel.stream", {"MultiStream"}}});
    m.attr("load")(tessel_imports);
    m.attr("tessel_imports") = tessel_imports;
    // The library names are also set as module globals, so the methods find them with a.global.
    for (const char *name : {"ChatAPIFormat", "Format", "LumoInferenceEngineGeneration", "OpenAiInferenceEngine",
                             "AzureOpenAIInferenceEngine", "TaskBasedLLMasJudge", "SequentialOperator", "MultiStream",
                             "LiteLLMInferenceEngine"})
        m.attr(name) = tessel_imports.attr(name);

    vt::import_from(m, "tessel.logging_utils", {"set_verbosity"});
    vt::import_from(m, "tessel.memo", {"current_memo"});
    // The library's logging verbosity is set to "warning" when this module loads.
    m.attr("set_verbosity")("warning");

    vt::import_from(m, "veltrim.entities.enums", {"EvaluationProvider", "ModelProviderType"});
    vt::import_from(m, "veltrim.entities.evaluation_result", {"AggregateMetricResult", "RecordMetricResult"});
    vt::import_from(m, "veltrim.entities.foundation_model",
         {"ZpAIFoundationModel", "OpenAIFoundationModel", "AzureOpenAIFoundationModel", "VertexAIFoundationModel",
          "GoogleAIStudioFoundationModel", "AWSBedrockFoundationModel", "CustomFoundationModel", "PortKeyGateway",
          "ZarAIGateway"});
    vt::import_from(m, "veltrim.utils.async_util", {"start_event_loop_run_func"});
    vt::import_from(m, "veltrim.utils.environment", {"get_tessle_enable_inference_cache"});
    vt::import_from(m, "veltrim.utils.python_utils", {"transform_str_to_list"});
    vt::import_from(m, "veltrim.providers.inference_engines.custom_inference_engine", {"CustomFunctionInferenceEngine"});
    vt::import_from(m, "veltrim.providers.inference_engines.portkey_inference_engine", {"PortKeyInferenceEngine"});
    vt::import_from(m, "veltrim.providers.inference_engines.zar_ai_gateway_inference_engine", {"ZarAIGatewayInferenceEngine"});

    vt::def(m, {"patch_bertscore_overflow", {}}, patch_bertscore_overflow,
            "Cap the implausible maximum input length some tokenizers report (over 100000 becomes 512) by "
            "wrapping bert_score's tokenizer factory, once per process; does nothing without bert_score.");

    // engine cache: at most 128 engines, each kept one hour
    nb::object cache = vt::call_kw(m.attr("TTLCache"), {{"maxsize", nb::int_(128)}, {"ttl", nb::int_(3600)}});
    // The lock serialises access to the TTL cache from the executor threads that evaluate_async
    // uses.
    nb::object cache_lock = m.attr("threading").attr("Lock")();
    m.attr("_inference_engine_cache") = cache;
    m.attr("_inference_engine_cache_lock") = cache_lock;

    m.attr("TesselColumnMapping") = make_column_mapping(m);

    // These keys are the only metric names __get_llmaj_template accepts. faithfulness uses the
    // verbal template variant and the rest use the numeric one.
    nb::dict metric_to_template;
    metric_to_template["faithfulness"] = "judge_with_question_simplified";
    metric_to_template["context_relevance"] = "judge_context_relevance_ares";
    metric_to_template["answer_correctness"] = "judge_loose_match_no_context";
    metric_to_template["answer_relevance"] = "judge_answer_relevance";
    m.attr("METRIC_TO_TEMPLATE") = metric_to_template;

    // Keys are metric names and values are the sets of methods whose scores are clipped at zero.
    // __post_process reads this table.
    nb::dict clip_metric_methods;
    clip_metric_methods["context_relevance"] = make_set({"sentence_bert_bge", "sentence_bert_mini_lm"});
    clip_metric_methods["faithfulness"] = make_set({"sentence_bert_mini_lm"});
    clip_metric_methods["answer_correctness"] = make_set({"sentence_bert_mini_lm"});

    nb::object factory = vt::make_function(
        {"_create_inference_engine_impl",
         {{"provider"}, {"model_id"}, {"use_cache"}, {"credentials_json"}, {"parameters_json", nb::str("")}}},
        create_inference_engine_impl, m,
        "Build the inference engine of a judge model provider; memoised for an hour in the engine cache.",
        "TesselProvider._create_inference_engine_impl");
    // cached(cache, lock) wraps the factory. A call with equal arguments returns the engine stored
    // earlier for as long as the cache keeps it.
    nb::object memoised = vt::call_kw(m.attr("cached"), {{"cache", cache}, {"lock", cache_lock}})(factory);
    // staticmethod keeps a lookup through an instance from passing self as the provider argument.
    nb::object static_factory = nb::steal(PyStaticMethod_New(memoised.ptr()));
    if (!static_factory.is_valid())
        throw nb::python_error();

    // This one list object is the default for thresholds, so every provider created without
    // thresholds holds the same list.
    nb::list no_thresholds;
    // The __init__ parameters registered here must keep the order of InitParam, because
    // provider_init reads its arguments by those positions.
    vt::ClassBuilder(m, CLASS,
                     "Computes one metric with the tessel library: a catalogue recipe (prefix.name.method) or, "
                     "for the method \"llm_as_judge\", a judge metric asking the configured judge model.")
        .attr("CLIP_METRIC_METHODS", clip_metric_methods)
        .attr("METRIC_METHODS_WITH_LOCKS", make_set({"bert_score_recall", "sentence_bert_mini_lm", "sentence_bert_bge"}))
        .attr("_lock", m.attr("threading").attr("Lock")())
        .attr("_create_inference_engine_impl", static_factory)
        .method({"__init__",
                 {{"self"},
                  {"configuration"},
                  {"metric_name"},
                  {"metric_display_name"},
                  {"metric_method"},
                  {"metric_prefix"},
                  {"metric_alias", nb::none()},
                  {"metric_group", nb::none()},
                  {"column_mapping", nb::none()},
                  {"llm_judge", nb::none()},
                  {"thresholds", no_thresholds}},
                 /*var_keyword=*/true},
                provider_init)
        .method({"evaluate", {{"self"}, {"data"}}}, provider_evaluate,
                "Compute the metric over the records (a pandas DataFrame) and return its AggregateMetricResult.")
        .method({"evaluate_async", {{"self"}, {"data"}}}, provider_evaluate_async,
                "Coroutine: run evaluate on a worker thread of the running loop's default executor.",
                /*coroutine=*/true)
        .method({"__compute_metric", {{"self"}, {"data"}}}, provider_compute_metric,
                "Run the library on the prepared records; a table of scores and record identifiers.")
        .method({"__generate_tessel_metric", {{"self"}, {"metric_name"}, {"metric_prefix"}}},
                provider_generate_tessel_metric, "The metric recipe: prefix.name.method, or a judge metric.")
        .method({"__pre_process_data", {{"self"}, {"data"}}}, provider_pre_process_data,
                "The records under the library's field names, as text, contexts and references as lists.")
        .method({"__post_process", {{"self"}, {"result"}}}, provider_post_process,
                "Record and aggregate results from the score table (clipped where configured, rounded to 4 places).")
        .method({"__get_llmaj_metric", {{"self"}, {"metric_name"}}}, provider_get_llmaj_metric,
                "The judge metric of the library for a metric name.")
        .method({"__get_llmaj_template", {{"self"}, {"metric_name"}}}, provider_get_llmaj_template,
                "The judge template recipe of a metric name.")
        .method({"__get_llmaj_format", {{"self"}}}, provider_get_llmaj_format,
                "A chat format for OpenAI judges, else None.")
        .method({"__get_ai_evaluator_inference_engine", {{"self"}}}, provider_get_ai_evaluator_inference_engine,
                "The inference engine of the judge model.")
        .finish();
}
