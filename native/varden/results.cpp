// What comes back: detection results and error values become record results, evidences and
// one aggregate with mean, minimum and maximum.
#include "common.hpp"

#include "vt/call.hpp"
#include "vt/errors.hpp"
#include "vt/numeric.hpp"

namespace varden {

namespace {

using vt::Kw;

nb::object item(nb::handle container, nb::handle key) {
    nb::object value = nb::steal(PyObject_GetItem(container.ptr(), key.ptr()));
    if (!value.is_valid())
        throw nb::python_error();
    return value;
}

nb::object item(nb::handle container, Py_ssize_t index) {
    nb::object value = nb::steal(PySequence_GetItem(container.ptr(), index));
    if (!value.is_valid())
        throw nb::python_error();
    return value;
}

// round(x, 4): floats in C++, any other number through its own __round__.
nb::object round4(nb::handle x) {
    if (PyFloat_CheckExact(x.ptr()))
        return nb::float_(vt::py_round(PyFloat_AS_DOUBLE(x.ptr()), 4));
    nb::object round = nb::module_::import_("builtins").attr("round");
    return round(x, 4);
}

bool greater(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// max(values) / min(values) as the builtins pick: the first of equal extremes.
nb::object extreme(nb::handle values, int op) {
    nb::object best;
    for (nb::handle v : values)
        if (!best.is_valid() || greater(v, best, op))
            best = nb::borrow(v);
    return best;
}

// The highest "score" of the detections.
nb::object top_score(nb::handle detections, nb::handle score_key) {
    nb::object best;
    for (nb::handle detection : detections) {
        nb::object score = item(detection, score_key);
        if (!best.is_valid() || greater(score, best, Py_GT))
            best = std::move(score);
    }
    return best;
}

// An interned text kept for the life of the process.
nb::handle interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        throw nb::python_error();
    return s;
}

nb::object new_error(nb::handle error_type, nb::handle code, nb::handle message) {
    return vt::call_kw(error_type, {{"code", code}, {"message_en", message}});
}

}  // namespace

// __post_process(self, results, record_ids)
nb::object post_process(vt::Args &a) {
    nb::handle self = a[0], results = a[1], record_ids = a[2];

    nb::object metric_name = self.attr("metric_name");
    nb::object display_name = self.attr("metric_display_name");
    nb::object method = self.attr("metric_method");
    nb::object group = self.attr("metric_group");
    nb::object thresholds = self.attr("thresholds");
    nb::object provider = a.global("EvaluationProvider").attr("DETECTORS").attr("value");
    nb::object record_type = a.global("RecordMetricResult");
    nb::object error_type = a.global("Error");

    nb::object record_name = metric_name;
    if (equals(metric_name, "keyword"))
        record_name = nb::str("keyword_detection");
    else if (equals(metric_name, "regex"))
        record_name = nb::str("regex_detection");

    bool accuracy = contains(a.global("ACCURACY_METRICS"), metric_name);
    bool with_evidences = contains(a.global("EVIDENCES"), metric_name) ||
                          (contains(a.global("RAG_EVIDENCE_METRICS"), metric_name) &&
                           contains(a.global("RAG_SMALL_MODELS"), method));

    nb::str error_key("error"), detections_key("detections"), score_key("score");
    nb::object one = nb::int_(1), zero = nb::int_(0);
    nb::list records, values, errors;
    nb::object additional_info;  // self.__get_additional_info, looked up when first needed

    nb::object outcomes = nb::steal(PySequence_Fast(results.ptr(), "results must be a sequence"));
    nb::object ids = nb::steal(PySequence_Fast(record_ids.ptr(), "record_ids must be a sequence"));
    if (!outcomes.is_valid() || !ids.is_valid())
        throw nb::python_error();

    for (Py_ssize_t i = 0;; ++i) {
        if (i >= PySequence_Fast_GET_SIZE(outcomes.ptr()) || i >= PySequence_Fast_GET_SIZE(ids.ptr()))
            break;
        nb::object outcome = nb::borrow(PySequence_Fast_GET_ITEM(outcomes.ptr(), i));
        nb::object record_id = nb::borrow(PySequence_Fast_GET_ITEM(ids.ptr(), i));

        if (contains(outcome, error_key)) {
            nb::object failure = item(outcome, error_key);
            nb::object code = failure.attr("code");
            nb::object message = to_str(failure.attr("message_en"));
            nb::list record_errors;
            record_errors.append(new_error(error_type, code, message));
            records.append(vt::call_kw(record_type, {{"name", record_name},
                                                     {"display_name", display_name},
                                                     {"method", method},
                                                     {"provider", provider},
                                                     {"group", group},
                                                     {"record_id", record_id},
                                                     {"thresholds", thresholds},
                                                     {"value", nb::none()},
                                                     {"errors", record_errors}}));
            errors.append(new_error(error_type, code, message));
            continue;
        }

        nb::object detections = item(outcome, detections_key);
        Py_ssize_t found = PyObject_Length(detections.ptr());
        if (found < 0)
            throw nb::python_error();
        nb::object score;
        if (found > 0) {
            nb::object top = top_score(detections, score_key);
            if (accuracy) {
                top = nb::steal(PyNumber_Subtract(one.ptr(), top.ptr()));
                if (!top.is_valid())
                    throw nb::python_error();
            }
            score = round4(top);
        } else {
            score = accuracy ? one : zero;
        }

        nb::object evidences;
        if (with_evidences) {
            if (!additional_info.is_valid())
                additional_info = private_method(self, "__get_additional_info");
            evidences = additional_info(detections);
            if (!vt::truthy(evidences))
                evidences = nb::object();
        }
        if (evidences.is_valid())
            records.append(vt::call_kw(record_type, {{"name", record_name},
                                                     {"display_name", display_name},
                                                     {"method", method},
                                                     {"provider", provider},
                                                     {"group", group},
                                                     {"record_id", record_id},
                                                     {"thresholds", thresholds},
                                                     {"value", score},
                                                     {"evidences", evidences}}));
        else
            records.append(vt::call_kw(record_type, {{"name", record_name},
                                                     {"display_name", display_name},
                                                     {"method", method},
                                                     {"provider", provider},
                                                     {"group", group},
                                                     {"record_id", record_id},
                                                     {"thresholds", thresholds},
                                                     {"value", score}}));
        values.append(score);
    }

    Py_ssize_t total = PyObject_Length(results.ptr());
    if (total < 0)
        throw nb::python_error();
    nb::object total_records = nb::int_(total);
    nb::object aggregate_type = a.global("AggregateMetricResult");

    Py_ssize_t count = PyList_GET_SIZE(values.ptr());
    if (count > 0) {
        nb::object sum = zero;
        for (nb::handle v : values) {
            sum = nb::steal(PyNumber_Add(sum.ptr(), v.ptr()));
            if (!sum.is_valid())
                throw nb::python_error();
        }
        nb::object quotient = nb::steal(PyNumber_TrueDivide(sum.ptr(), nb::int_(count).ptr()));
        if (!quotient.is_valid())
            throw nb::python_error();
        nb::object mean = round4(quotient);
        return vt::call_kw(aggregate_type, {{"name", metric_name},
                                            {"display_name", display_name},
                                            {"method", method},
                                            {"group", group},
                                            {"provider", provider},
                                            {"value", mean},
                                            {"total_records", total_records},
                                            {"record_level_metrics", records},
                                            {"min", extreme(values, Py_LT)},
                                            {"max", extreme(values, Py_GT)},
                                            {"mean", mean},
                                            {"thresholds", thresholds}});
    }
    nb::object none = nb::none();
    return vt::call_kw(aggregate_type, {{"name", metric_name},
                                        {"display_name", display_name},
                                        {"method", method},
                                        {"group", group},
                                        {"provider", provider},
                                        {"value", nb::str("Error")},
                                        {"total_records", total_records},
                                        {"record_level_metrics", records},
                                        {"min", none},
                                        {"max", none},
                                        {"mean", none},
                                        {"thresholds", thresholds},
                                        {"errors", errors}});
}

// __get_additional_info(self, results)
nb::object get_additional_info(vt::Args &a) {
    nb::handle self = a[0], detections = a[1];
    nb::list evidences;
    if (contains(a.global("RAG_EVIDENCE_METRICS"), self.attr("metric_name"))) {
        nb::str evidence_key("evidence");
        for (nb::handle detection : detections)
            evidences.append(item(item(detection, evidence_key), 0));
        return evidences;
    }
    static nb::handle keys[] = {interned("text"), interned("score"), interned("start"), interned("end")};
    for (nb::handle detection : detections) {
        nb::dict evidence;
        for (nb::handle key : keys)
            evidence[key] = item(detection, key);
        evidences.append(evidence);
    }
    return evidences;
}

}  // namespace varden
