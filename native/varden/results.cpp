// What comes back: detection results and error values become record results, evidences and
// one aggregate with mean, minimum and maximum.
#include "common.hpp"

#include "vt/call.hpp"
#include "vt/errors.hpp"
#include "vt/numeric.hpp"

#include <cmath>
#include <string>

namespace varden {

namespace {

using vt::Kw;

// Looks up container[key] through the mapping protocol and turns a failed lookup, such as a
// KeyError for an absent member, into a thrown nb::python_error. A KeyError raised while reading
// an outcome reaches failed_reading, which reports it as a missing member.
nb::object item(nb::handle container, nb::handle key) {
    nb::object value = nb::steal(PyObject_GetItem(container.ptr(), key.ptr()));
    if (!value.is_valid())
        throw nb::python_error();
    return value;
}

// The positional variant reads through the sequence protocol, so a negative index counts from the
// end as in Python. get_additional_info uses it to take element 0 of each "evidence" member.
nb::object item(nb::handle container, Py_ssize_t index) {
    nb::object value = nb::steal(PySequence_GetItem(container.ptr(), index));
    if (!value.is_valid())
        throw nb::python_error();
    return value;
}

// Returns whether `a op b` holds for the Py_* code in op, so with Py_LT it actually tests "less
// than". A comparison that raises is thrown rather than read as false.
bool greater(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// max(values) / min(values) as the builtins pick: the first of equal extremes.
nb::object extreme(nb::handle values, int op) {
    // Only a strictly better value replaces best, so ties keep the earlier object: for [0.5, 0.9,
    // 0.9] with Py_GT the first 0.9 wins. An empty input returns an invalid object, which is why
    // post_process calls this only when values is non-empty.
    nb::object best;
    for (nb::handle v : values)
        if (!best.is_valid() || greater(v, best, op))
            best = nb::borrow(v);
    return best;
}

// The highest "score" of the detections.
nb::object top_score(nb::handle detections, nb::handle score_key) {
    // The strict comparison keeps the first of equal scores: scores 0.2, 0.7, 0.7 give the second
    // detection's score. No detections give an invalid object, so the caller checks the length
    // first.
    nb::object best;
    for (nb::handle detection : detections) {
        nb::object score = item(detection, score_key);
        if (!best.is_valid() || greater(score, best, Py_GT))
            best = std::move(score);
    }
    return best;
}

// Passes code and message_en as keywords; a type that refuses the code raises here, and
// post_process catches that.
nb::object new_error(nb::handle error_type, nb::handle code, nb::handle message) {
    return vt::call_kw(error_type, {{"code", code}, {"message_en", message}});
}


// What a record's outcome gives: a score (with its evidences, when wanted), or a failure with
// its code and message.
struct Reading {
    // Set only on success; evidences stays invalid when they are not wanted or came back empty, so
    // the record is built without them.
    nb::object score, evidences;
    // Set only on failure; failed() tests code alone, so a failure must always carry a code.
    nb::object code, message;
    bool failed() const { return code.is_valid(); }
};

// The code given to every failure that brings no code of its own.
nb::object request_failed() { return nb::str("REQUEST_FAILED"); }

// The JSON kind of a decoded value, for messages.
const char *json_kind(nb::handle value) {
    // Booleans are tested before numbers because a Python bool is also an int: True reports "a
    // boolean". Any other type falls back to its type name.
    PyObject *o = value.ptr();
    if (o == Py_None)
        return "null";
    if (PyBool_Check(o))
        return "a boolean";
    if (PyLong_Check(o) || PyFloat_Check(o))
        return "a number";
    if (PyUnicode_Check(o))
        return "a string";
    if (PyList_Check(o) || PyTuple_Check(o))
        return "an array";
    if (PyDict_Check(o))
        return "an object";
    return Py_TYPE(o)->tp_name;
}

// The fixed prefix lets failed_reading recognise these messages and not prefix them a second time.
[[noreturn]] void malformed(const std::string &what) {
    vt::raise(PyExc_ValueError, "Malformed detection result: " + what);
}

// A detection score: a finite real number (a JSON true, a text or NaN is none).
void check_score(nb::handle score, Py_ssize_t index) {
    // Booleans, text and bytes are refused before the number test even though a bool converts to
    // float. Anything else counts as a number if it is a float or int, has __index__, or has a
    // __float__ slot.
    PyObject *o = score.ptr();
    bool number = !PyBool_Check(o) && !PyUnicode_Check(o) && !PyBytes_Check(o) &&
                  (PyFloat_Check(o) || PyLong_Check(o) || PyIndex_Check(o) ||
                   (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float));
    double x = 0;
    std::string what;
    if (!number) {
        what = json_kind(score);
    } else {
        // The conversion may run Python code; -1.0 together with a pending error means it failed
        // rather than that the score is -1.
        x = PyFloat_AsDouble(o);
        if (x == -1.0 && PyErr_Occurred()) {
            // Only Exception subclasses become a message; any other pending error, such as
            // KeyboardInterrupt, propagates unchanged.
            if (!PyErr_ExceptionMatches(PyExc_Exception))
                throw nb::python_error();
            PyErr_Clear();  // an integer beyond the float range: not a usable score
            what = "out of range";
        } else if (!std::isfinite(x)) {
            // NaN and infinities are named by their text, giving for example "the \"score\" of
            // detection 2 is nan, not a finite number".
            what = vt::safe_str(score);
        }
    }
    if (!what.empty())
        malformed("the \"score\" of detection " + std::to_string(index) + " is " + what + ", not a finite number");
}

// The detections of a successful outcome, checked for what scoring reads.
nb::object checked_detections(nb::handle outcome, nb::handle detections_key, nb::handle score_key) {
    // Only a real dict is accepted: a list body, for instance, fails with "expected a JSON object,
    // got an array".
    if (!PyDict_Check(outcome.ptr()))
        malformed(std::string("expected a JSON object, got ") + json_kind(outcome));
    // A borrowed reference, null without an error for an absent key; an error is pending only if
    // hashing or comparing the key raised.
    PyObject *found = PyDict_GetItemWithError(outcome.ptr(), detections_key.ptr());
    if (!found) {
        if (PyErr_Occurred())
            throw nb::python_error();
        malformed("no \"detections\" member");
    }
    nb::object detections = nb::borrow(found);
    // A tuple is accepted as well as a list; any other value is refused with its JSON kind.
    if (!PyList_Check(found) && !PyTuple_Check(found))
        malformed(std::string("\"detections\" is ") + json_kind(detections) + ", not an array");
    // the lookups below may run Python code (a key's __eq__, a score's __float__) that changes
    // the list or a detection: they read a list of our own, holding the items, and a list that
    // changed meanwhile is refused rather than scored from what is left of it
    nb::object items = nb::steal(PySequence_List(found));
    if (!items.is_valid())
        throw nb::python_error();
    // The count comes from the copy, so the loop bounds cannot move under the checks.
    Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object detection = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        if (!PyDict_Check(detection.ptr()))
            malformed("detection " + std::to_string(i) + " is " + json_kind(detection) + ", not an object");
        PyObject *found_score = PyDict_GetItemWithError(detection.ptr(), score_key.ptr());
        if (!found_score) {
            if (PyErr_Occurred())
                throw nb::python_error();
            malformed("detection " + std::to_string(i) + " has no \"score\"");
        }
        nb::object score = nb::borrow(found_score);
        check_score(score, i);
    }
    // After the checks, the original sequence is compared with the copy by length and by object
    // identity. An item replaced by an equal but different object also counts as a change.
    bool changed = PySequence_Fast_GET_SIZE(found) != count;
    for (Py_ssize_t i = 0; !changed && i < count; ++i)
        changed = PySequence_Fast_GET_ITEM(found, i) != PyList_GET_ITEM(items.ptr(), i);
    if (changed)
        malformed("the detections changed while they were read");
    // The copy is returned, so scoring and evidences read exactly the detections that were
    // checked.
    return items;
}

// A failure that a step of the reading raised: the record gets it as its error.
void failed_reading(Reading &reading, nb::python_error &error) {
    // Errors outside the family vt::is_exception_family accepts are rethrown by the bare `throw;`,
    // which requires this to be called inside a catch handler, as post_process does.
    if (!vt::is_exception_family(error))
        throw;
    nb::object value = nb::borrow(error.value());
    std::string text = vt::safe_str(value);
    // A KeyError's text names the absent key, so it becomes "missing member" plus that text. Any
    // other error gets the malformed prefix unless it already starts with it.
    if (PyErr_GivenExceptionMatches(value.ptr(), PyExc_KeyError))
        text = "Malformed detection result: missing member " + text;
    else if (text.rfind("Malformed detection result: ", 0) != 0)
        text = "Malformed detection result: " + text;
    // Resetting drops any score or evidences set before the failure, so only the code and message
    // remain.
    reading = Reading{};
    reading.code = request_failed();
    reading.message = nb::str(text.c_str());
}

}  // namespace

// __post_process(self, results, record_ids)
nb::object post_process(vt::Args &a) {
    // Pairs results with record_ids by position and reads each outcome into a score or a failure.
    // Each pair gets one record result. The successful scores are summed into one aggregate, or an
    // "Error" aggregate is built when none succeeded.
    nb::handle self = a[0], results = a[1], record_ids = a[2];

    nb::object metric_name = self.attr("metric_name");
    nb::object display_name = self.attr("metric_display_name");
    nb::object method = self.attr("metric_method");
    nb::object group = self.attr("metric_group");
    nb::object thresholds = self.attr("thresholds");
    nb::object provider = a.global("EvaluationProvider").attr("DETECTORS").attr("value");
    nb::object record_type = a.global("RecordMetricResult");
    nb::object error_type = a.global("Error");

    // Only the record-level name is renamed for these two metrics; the aggregate keeps
    // metric_name.
    nb::object record_name = metric_name;
    if (vt::text_equals(metric_name, "keyword"))
        record_name = nb::str("keyword_detection");
    else if (vt::text_equals(metric_name, "regex"))
        record_name = nb::str("regex_detection");

    // For accuracy metrics the score is inverted to 1 minus the top detection score, and an empty
    // detection list scores 1 instead of 0.
    bool accuracy = vt::contains(a.global("ACCURACY_METRICS"), metric_name);
    // Evidences are wanted for every EVIDENCES metric, and for RAG evidence metrics only when the
    // method is one of RAG_SMALL_MODELS.
    bool with_evidences = vt::contains(a.global("EVIDENCES"), metric_name) ||
                          (vt::contains(a.global("RAG_EVIDENCE_METRICS"), metric_name) &&
                           vt::contains(a.global("RAG_SMALL_MODELS"), method));

    nb::str error_key("error"), detections_key("detections"), score_key("score");
    nb::object one = nb::int_(1), zero = nb::int_(0);
    nb::list records, values, errors;
    nb::object additional_info;  // self.__get_additional_info, looked up when first needed

    // PySequence_Fast materialises each argument once as a list or tuple, so an iterator is
    // consumed a single time. Anything non-iterable raises TypeError with the given message.
    nb::object outcomes = nb::steal(PySequence_Fast(results.ptr(), "results must be a sequence"));
    nb::object ids = nb::steal(PySequence_Fast(record_ids.ptr(), "record_ids must be a sequence"));
    if (!outcomes.is_valid() || !ids.is_valid())
        throw nb::python_error();

    // one record result: the record data, then `value` and, when valid, `more_name` = `more`
    auto record = [&](nb::handle record_id, nb::handle value, vt::Name more_name, nb::handle more) {
        // With no extra value the keyword is omitted altogether rather than passed as None.
        if (!more.is_valid())
            return vt::call_kw(record_type, {{"name", record_name},
                                             {"display_name", display_name},
                                             {"method", method},
                                             {"provider", provider},
                                             {"group", group},
                                             {"record_id", record_id},
                                             {"thresholds", thresholds},
                                             {"value", value}});
        return vt::call_kw(record_type, {{"name", record_name},
                                         {"display_name", display_name},
                                         {"method", method},
                                         {"provider", provider},
                                         {"group", group},
                                         {"record_id", record_id},
                                         {"thresholds", thresholds},
                                         {"value", value},
                                         {more_name, more}});
    };

    // The loop stops at the shorter of the two sequences, so unpaired results or ids get no
    // record. Both sizes are re-read on every pass.
    for (Py_ssize_t i = 0;; ++i) {
        if (i >= PySequence_Fast_GET_SIZE(outcomes.ptr()) || i >= PySequence_Fast_GET_SIZE(ids.ptr()))
            break;
        nb::object outcome = nb::borrow(PySequence_Fast_GET_ITEM(outcomes.ptr(), i));
        nb::object record_id = nb::borrow(PySequence_Fast_GET_ITEM(ids.ptr(), i));

        // Read the outcome. Whatever it holds, the record comes back: an outcome that cannot be
        // read (an exception passed on by the gathering step, no result at all, a detection
        // result of another shape) becomes the record's error, like a failed request.
        Reading reading;
        try {
            // Exception instances handed on by the gathering step become a REQUEST_FAILED record
            // with the exception's text.
            if (PyExceptionInstance_Check(outcome.ptr())) {
                if (!PyErr_GivenExceptionMatches(outcome.ptr(), PyExc_Exception))
                    vt::rethrow_value(outcome);  // cancellation and exits pass through
                reading.code = request_failed();
                reading.message = vt::str_or_type_name(outcome);
            } else if (outcome.is_none()) {
                reading.code = request_failed();
                reading.message = nb::str("No detection result was received for this record.");
            } else if (PyDict_Check(outcome.ptr()) && vt::contains(outcome, error_key)) {
                // Only a value carrying both code and message_en is taken as a dispatch Error; any
                // other "error" member makes the record malformed.
                nb::object failure = item(outcome, error_key);
                // an error value of the dispatch holds an Error; a detection result of the service
                // with an "error" member of its own is kept as text
                if (!nb::hasattr(failure, "code") || !nb::hasattr(failure, "message_en"))
                    malformed("an \"error\" member: " + vt::safe_str(failure));
                reading.code = failure.attr("code");
                reading.message = nb::str(failure.attr("message_en"));
            } else {
                nb::object detections = checked_detections(outcome, detections_key, score_key);
                // With detections, the top score is used, inverted for accuracy metrics and
                // rounded to 4 places: top 0.83456 on an accuracy metric gives 1 - 0.83456 =
                // 0.16544, rounded to 0.1654.
                if (nb::len(detections) > 0) {
                    nb::object top = top_score(detections, score_key);
                    if (accuracy) {
                        top = nb::steal(PyNumber_Subtract(one.ptr(), top.ptr()));
                        if (!top.is_valid())
                            throw nb::python_error();
                    }
                    reading.score = vt::round_number(top, 4);
                } else {
                    reading.score = accuracy ? one : zero;
                }
                if (with_evidences) {
                    // The private method is looked up at most once per call, and only when a
                    // record needs evidences.
                    if (!additional_info.is_valid())
                        additional_info = private_method(self, "__get_additional_info");
                    reading.evidences = additional_info(detections);
                    // An empty or falsy evidence value is dropped, so the record is built without
                    // the evidences keyword.
                    if (!vt::truthy(reading.evidences))
                        reading.evidences = nb::object();
                }
            }
        } catch (nb::python_error &error) {
            failed_reading(reading, error);
        }

        if (!reading.failed()) {
            // Building the record can itself fail when the result type refuses the score. The
            // score is appended to values only after the record succeeds, so a refused score never
            // enters the mean.
            try {
                records.append(record(record_id, reading.score, "evidences", reading.evidences));
                values.append(reading.score);
                continue;
            } catch (nb::python_error &error) {
                failed_reading(reading, error);  // a value the result type refuses
            }
        }

        // a failed record: value None and its error; a second, separate error for the aggregate
        nb::object record_error, aggregate_error;
        // Two separate Error objects are built, one for the record's errors list and one for the
        // aggregate's errors.
        try {
            record_error = new_error(error_type, reading.code, reading.message);
            aggregate_error = new_error(error_type, reading.code, reading.message);
        } catch (nb::python_error &error) {
            if (!vt::is_exception_family(error))
                throw;
            // the outcome's error holds a code the error type refuses: keep its text
            std::string text = "Malformed error value: " + vt::safe_str(error.value());
            nb::object message = nb::str(text.c_str());
            record_error = new_error(error_type, request_failed(), message);
            aggregate_error = new_error(error_type, request_failed(), message);
        }
        nb::list record_errors;
        record_errors.append(record_error);
        records.append(record(record_id, nb::none(), "errors", record_errors));
        errors.append(aggregate_error);
    }

    // total_records counts every result, including ones left unpaired by the shorter record_ids.
    Py_ssize_t total = (Py_ssize_t) nb::len(results);
    nb::object total_records = nb::int_(total);
    nb::object aggregate_type = a.global("AggregateMetricResult");

    // The mean covers successful records only: values 0.5, 1 and 0.25 sum to 1.75, and 1.75 / 3 =
    // 0.58333 rounds to 0.5833, with min 0.25 and max 1.
    Py_ssize_t count = PyList_GET_SIZE(values.ptr());
    if (count > 0) {
        // The sum starts from int 0 and uses Python addition, so int and float scores mix as they
        // would in sum().
        nb::object sum = zero;
        for (nb::handle v : values) {
            sum = nb::steal(PyNumber_Add(sum.ptr(), v.ptr()));
            if (!sum.is_valid())
                throw nb::python_error();
        }
        nb::object quotient = nb::steal(PyNumber_TrueDivide(sum.ptr(), nb::int_(count).ptr()));
        if (!quotient.is_valid())
            throw nb::python_error();
        nb::object mean = vt::round_number(quotient, 4);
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
    // No successful record gives value "Error", None statistics and the error of every failed
    // record; with empty results that errors list is empty too.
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
    // Evidences come from the detection dicts that post_process checked.
    nb::handle self = a[0], detections = a[1];
    nb::list evidences;
    // For RAG evidence metrics each evidence is detection["evidence"][0], the first element of
    // that member.
    if (vt::contains(a.global("RAG_EVIDENCE_METRICS"), self.attr("metric_name"))) {
        nb::str evidence_key("evidence");
        for (nb::handle detection : detections)
            evidences.append(item(item(detection, evidence_key), 0));
        return evidences;
    }
    // The interned keys are built once, on the first call that reaches this line, and kept for
    // later calls. Each other evidence copies text, score, start and end from its detection, and
    // an absent key raises KeyError.
    static nb::handle keys[] = {vt::interned("text"), vt::interned("score"), vt::interned("start"), vt::interned("end")};
    for (nb::handle detection : detections) {
        nb::dict evidence;
        for (nb::handle key : keys)
            evidence[key] = item(detection, key);
        evidences.append(evidence);
    }
    return evidences;
}

}  // namespace varden
