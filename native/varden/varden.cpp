// The detection-service provider: computes a metric by posting one JSON body per record to the
// machine-learning service's text-detection endpoints over one HTTP client session, a bounded
// number of requests in flight at once, each attempt with its own timeout, each request retried
// on 502/503/504 with back-off, and turns the detections and the failed requests into record and
// aggregate results.
#include "common.hpp"

#include "vt/call.hpp"
#include "vt/coro.hpp"
#include "vt/errors.hpp"
#include "vt/function.hpp"
#include "vt/klass.hpp"
#include "vt/module.hpp"
#include "vt/provider.hpp"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace varden {

using vt::Kw;

nb::object new_list(Py_ssize_t n) {
    nb::object list = nb::steal(PyList_New(n));
    if (!list.is_valid())
        throw nb::python_error();
    return list;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Construction and the request side

enum InitParam { SELF, CONFIGURATION, METRIC_NAME, METRIC_DISPLAY_NAME, METRIC_METHOD, METRIC_GROUP, THRESHOLDS };

std::string method_text(nb::handle method) { return method.is_none() ? std::string("None") : vt::safe_str(method); }

nb::object kwarg(nb::handle kwargs, const char *name) {
    PyObject *value = PyDict_GetItemString(kwargs.ptr(), name);
    return value ? nb::borrow(value) : nb::none();
}

void set(nb::handle self, const char *name, nb::handle value) {
    if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) != 0)
        throw nb::python_error();
}

// __init__(self, configuration, metric_name, metric_display_name, metric_method=None,
//          metric_group=None, thresholds=[], **kwargs)
nb::object init(vt::Args &a) {
    nb::handle self = a[SELF], metric_name = a[METRIC_NAME], metric_method = a[METRIC_METHOD];
    vt::check_exact_type(metric_name, &PyUnicode_Type, "metric_name");
    vt::check_exact_type(a[METRIC_DISPLAY_NAME], &PyUnicode_Type, "metric_display_name");
    if (!metric_method.is_none())
        vt::check_exact_type(metric_method, &PyUnicode_Type, "metric_method");
    vt::check_exact_type(a[THRESHOLDS], &PyList_Type, "thresholds");

    nb::object api_client = kwarg(a.kwargs(), "api_client");
    if (!vt::truthy(api_client))
        vt::raise(PyExc_ValueError, "Veltrim SDK must be initialized to compute " + vt::safe_str(metric_name) +
                                        " using " + method_text(metric_method) +
                                        ". Please initialize the client to proceed, or remove this metric from "
                                        "the evaluation.");
    if (!vt::isinstance(api_client.attr("kestrum_client"), a.global("KestrumClient")))
        vt::raise(PyExc_ValueError, "veltrim service instance id is required to compute " +
                                        vt::safe_str(metric_name) + " using " + method_text(metric_method) +
                                        ". You can set the service instance ID using the "
                                        "`VELTRIM_SERVICE_INSTANCE_ID` environment variable in the notebook and "
                                        "retry.");

    nb::object template_url = private_method(self, "__get_base_url")(metric_name);
    nb::object detector_url = self.attr("get_detector_url")(api_client);
    nb::object placeholder = nb::str("{}");
    set(self, "base_url", template_url.attr("replace")(placeholder, detector_url));
    set(self, "configuration", a[CONFIGURATION]);
    set(self, "configuration_", nb::dict());
    set(self, "metric_name", metric_name);
    set(self, "metric_display_name", a[METRIC_DISPLAY_NAME]);
    set(self, "metric_method", metric_method);
    set(self, "metric_group", a[METRIC_GROUP]);
    set(self, "service_instance_id", self.attr("get_service_instance_id")(api_client));
    set(self, "thresholds", a[THRESHOLDS]);
    set(self, "detector_params", kwarg(a.kwargs(), "detector_params"));
    return nb::none();
}

// __get_base_url(self, metric_name): the endpoint template of the metric
nb::object get_base_url(vt::Args &a) {
    nb::handle name = a[1];
    if (vt::text_equals(name, "answer_relevance"))
        return a.global("DETECTION_GENERATED_URL");
    if (vt::text_equals(name, "context_relevance") || vt::text_equals(name, "faithfulness"))
        return a.global("DETECTION_CONTEXT_URL");
    if (vt::text_equals(name, "tool_call_accuracy"))
        return a.global("DETECTION_CHAT_URL");
    return a.global("DETECTION_URL");
}

// get_detector_url(self, api_client)
nb::object get_detector_url(vt::Args &a) {
    nb::handle self = a[0], api_client = a[1];
    set(self, "kestrum_client", api_client.attr("kestrum_client"));
    nb::object credentials = api_client.attr("credentials");
    set(self, "verify", nb::bool_(!vt::truthy(credentials.attr("disable_ssl"))));
    nb::object version = credentials.attr("version");
    if (vt::truthy(version))
        return credentials.attr("url");  // on premises: the configured URL itself
    nb::object table = nb::module_::import_("veltrim.utils.tollan").attr("KESTRUM_TOLLAN");
    return table.attr("get")(credentials.attr("url")).attr("lumo_url");
}

// get_service_instance_id(self, api_client)
nb::object get_service_instance_id(vt::Args &a) {
    nb::handle self = a[0], api_client = a[1];
    set(self, "kestrum_client", api_client.attr("kestrum_client"));
    return self.attr("kestrum_client").attr("service_instance_id");
}

// __get_headers(self): built anew for every attempt
nb::object get_headers(vt::Args &a) {
    nb::handle self = a[0];
    nb::object token = a.global("get_authenticator_token")(vt::attr(vt::attr(self, "kestrum_client"), "authenticator"));
    nb::object bearer = nb::steal(PyUnicode_Concat(vt::interned("Bearer ").ptr(), nb::str(token).ptr()));
    if (!bearer.is_valid())
        throw nb::python_error();
    // the names and the constant values are the same text every time: made once
    nb::dict headers;
    headers[vt::interned("Content-Type")] = vt::interned("application/json");
    headers[vt::interned("Authorization")] = bearer;
    headers[vt::interned("x-governance-instance-id")] = vt::attr(self, "service_instance_id");
    headers[vt::interned("origin")] = vt::interned("sdk");
    return headers;
}

// set_metric_name(self, metric_name): the detector name sent under "detectors"
nb::object set_metric_name(vt::Args &a) {
    nb::handle self = a[0];
    nb::object name = nb::borrow(a[1]);
    if (vt::text_equals(self.attr("metric_name"), "prompt_safety_risk") && vt::text_equals(self.attr("metric_method"), "quarzen_guardian"))
        name = nb::str("harm");
    if (vt::contains(a.global("QuarzenGuardianRisks").attr("values")(), name))
        return nb::str("quarzen_guardian");
    return name;
}

// ---------------------------------------------------------------------------------------------
// Transport settings: how many requests are in flight at once, and how long one attempt may take
// from the moment it is sent until its whole response has been read. Each is the provider's
// attribute (read through the instance, so a subclass or an instance may set it), else the
// environment variable, else the default.

constexpr const char *concurrency_variable = "VELTRIM_DETECTION_CONCURRENCY";
constexpr const char *timeout_variable = "VELTRIM_DETECTION_TIMEOUT";
constexpr long long default_in_flight = 50;
constexpr double default_timeout = 120.0;

// A setting given as text (an environment variable), without surrounding blanks.
std::string trimmed(const char *text) {
    std::string s(text);
    size_t first = s.find_first_not_of(" \t\r\n"), last = s.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// The in-flight bound: `self.MAX_IN_FLIGHT`, else $VELTRIM_DETECTION_CONCURRENCY, else 50.
Py_ssize_t in_flight_bound(nb::handle self) {
    nb::object value = vt::attr(self, "MAX_IN_FLIGHT");
    if (!value.is_none()) {
        if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
            vt::raise(PyExc_TypeError, "MAX_IN_FLIGHT must be a whole number of at least 1, got " +
                                           vt::short_type_name(value));
        Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred())
            throw nb::python_error();
        if (n < 1)
            vt::raise(PyExc_ValueError, "MAX_IN_FLIGHT must be a whole number of at least 1, got " + std::to_string(n));
        return n;
    }
    const char *env = std::getenv(concurrency_variable);
    if (!env || trimmed(env).empty())
        return (Py_ssize_t) default_in_flight;
    std::string text = trimmed(env);
    errno = 0;
    char *end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < 1 || n > PY_SSIZE_T_MAX)
        vt::raise(PyExc_ValueError, std::string(concurrency_variable) +
                                        " must be a whole number of at least 1, got '" + text + "'");
    return (Py_ssize_t) n;
}

// The timeout of one attempt in seconds: `self.REQUEST_TIMEOUT`, else $VELTRIM_DETECTION_TIMEOUT,
// else 120.
double request_timeout(nb::handle self) {
    nb::object value = vt::attr(self, "REQUEST_TIMEOUT");
    if (!value.is_none()) {
        PyObject *o = value.ptr();
        if (PyBool_Check(o) || !(PyFloat_Check(o) || PyLong_Check(o)))
            vt::raise(PyExc_TypeError, "REQUEST_TIMEOUT must be a number of seconds, got " + vt::short_type_name(value));
        double seconds = PyFloat_AsDouble(o);
        if (seconds == -1.0 && PyErr_Occurred())
            throw nb::python_error();
        if (!std::isfinite(seconds) || seconds <= 0)
            vt::raise(PyExc_ValueError, "REQUEST_TIMEOUT must be a positive number of seconds, got " + vt::safe_str(value));
        return seconds;
    }
    const char *env = std::getenv(timeout_variable);
    if (!env || trimmed(env).empty())
        return default_timeout;
    std::string text = trimmed(env);
    errno = 0;
    char *end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds <= 0)
        vt::raise(PyExc_ValueError, std::string(timeout_variable) +
                                        " must be a positive number of seconds, got '" + text + "'");
    return seconds;
}

// Seconds as a message shows them: "120", "0.25".
std::string seconds_text(double seconds) {
    if (seconds == std::floor(seconds) && seconds < 1e15)
        return std::to_string((long long) seconds);
    char *text = PyOS_double_to_string(seconds, 'r', 0, 0, nullptr);
    if (!text)
        throw nb::python_error();
    std::string result(text);
    PyMem_Free(text);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Messages kept in results: never the credentials a request carried, and a body that is not JSON
// shown by its status and its first characters.

constexpr const char *redacted_text = "[redacted]";
constexpr size_t excerpt_length = 200;

// Remember what the headers of an attempt carry that must not reach a message: the bearer
// token (and the whole header value, for a scheme other than Bearer).
void remember_secrets(nb::handle headers, nb::handle secrets) {
    if (!PyDict_Check(headers.ptr()))
        return;
    PyObject *value = PyDict_GetItemWithError(headers.ptr(), vt::interned("Authorization").ptr());
    if (!value) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return;
    }
    if (!PyUnicode_Check(value) || PyUnicode_GET_LENGTH(value) == 0)
        return;
    nb::object whole = nb::borrow(value);
    nb::object secret = whole;
    // "Bearer <token>": the token alone, wherever a body echoes it
    Py_ssize_t space = PyUnicode_FindChar(value, ' ', 0, PyUnicode_GET_LENGTH(value), 1);
    if (space == -2)
        throw nb::python_error();
    if (space >= 0 && space + 1 < PyUnicode_GET_LENGTH(value)) {
        secret = nb::steal(PyUnicode_Substring(value, space + 1, PyUnicode_GET_LENGTH(value)));
        if (!secret.is_valid())
            throw nb::python_error();
    }
    if (!vt::contains(secrets, secret) && PyList_Append(secrets.ptr(), secret.ptr()) != 0)
        throw nb::python_error();
}

// `text` with every secret replaced by "[redacted]".
nb::object redacted(nb::object text, nb::handle secrets) {
    if (!PyUnicode_Check(text.ptr()) || !secrets.is_valid())
        return text;
    nb::object marker = nb::str(redacted_text);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(secrets.ptr()); ++i) {
        nb::object secret = nb::borrow(PyList_GET_ITEM(secrets.ptr(), i));
        if (!PyUnicode_Check(secret.ptr()) || PyUnicode_GET_LENGTH(secret.ptr()) == 0)
            continue;
        text = nb::steal(PyUnicode_Replace(text.ptr(), secret.ptr(), marker.ptr(), -1));
        if (!text.is_valid())
            throw nb::python_error();
    }
    return text;
}

// The first characters of a response body on one line (blank runs become one space).
std::string excerpt(nb::handle text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    nb::object head = nb::steal(PyUnicode_Substring(text.ptr(), 0, std::min<Py_ssize_t>(length, 4 * excerpt_length)));
    if (!head.is_valid())
        throw nb::python_error();
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(head.ptr(), &size);
    if (!utf8) {  // lone surrogates: shown as the interpreter shows them
        PyErr_Clear();
        return vt::safe_str(head);
    }
    std::string out;
    size_t characters = 0;
    bool blank = false, cut = false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        unsigned char c = (unsigned char) utf8[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            blank = !out.empty();
            continue;
        }
        bool starts_character = (c & 0xC0) != 0x80;
        if (starts_character) {
            if (characters + (blank ? 1 : 0) >= excerpt_length) {
                cut = true;
                break;
            }
            if (blank) {
                out.push_back(' ');
                ++characters;
                blank = false;
            }
            ++characters;
        }
        out.push_back((char) c);
    }
    if (cut || length > 4 * (Py_ssize_t) excerpt_length)
        out.append("...");
    return out;
}

// The message of a response whose body is not JSON: its status, the decoder's complaint for a
// success status, and the start of the body (already redacted).
nb::object not_json_message(nb::handle status, nb::handle text, nb::handle decoder_error) {
    std::string message = "HTTP " + vt::safe_str(status);
    std::string start = excerpt(text);
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0)
        message += " with an empty body";
    else if (start.empty())
        message += " with a blank body";
    else
        message += " with a body that is not JSON";
    if (decoder_error.is_valid())
        message += " (" + vt::safe_str(decoder_error) + ")";
    if (!start.empty())
        message += ": " + start;
    return nb::str(message.data(), message.size());
}

// ---------------------------------------------------------------------------------------------
// Dispatch

nb::object error_value(nb::handle globals, nb::handle code, nb::handle message) {
    nb::object error = vt::call_kw(vt::lookup_global(globals, "Error"), {{"code", code}, {"message_en", message}});
    nb::dict outcome;
    outcome["error"] = error;
    return outcome;
}

// str(error), or its type name when str() itself fails or gives nothing.
nb::object exception_text(nb::handle error) {
    nb::object text = nb::steal(PyObject_Str(error.ptr()));
    if (text.is_valid()) {
        if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) > 0)
            return text;
    } else {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw nb::python_error();
        PyErr_Clear();
    }
    return nb::str(vt::short_type_name(error).c_str());
}

// The message of a request that ended in an exception: its text, and for a timeout how long
// the attempt was given; the credentials the request carried are never part of it.
nb::object failure_message(nb::handle error, double timeout, nb::handle secrets) {
    nb::object text = exception_text(error);
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_TimeoutError)) {
        std::string message = "The request timed out after " + seconds_text(timeout) + " s";
        std::string detail = vt::safe_str(text);
        if (detail != vt::short_type_name(error))
            message += ": " + detail;
        text = nb::str(message.data(), message.size());
    }
    return redacted(std::move(text), secrets);
}

// The wait before the next attempt, or None when the status is final.
nb::object back_off(nb::handle self, nb::handle status, nb::handle attempt) {
    if (!vt::contains(vt::attr(self, "RETRY_AFTER_STATUS_CODES"), status))
        return nb::none();
    nb::object last = nb::steal(PyNumber_Subtract(vt::attr(self, "RETRY_COUNT").ptr(), nb::int_(1).ptr()));
    if (!last.is_valid())
        throw nb::python_error();
    int more = PyObject_RichCompareBool(attempt.ptr(), last.ptr(), Py_LT);
    if (more < 0)
        throw nb::python_error();
    if (!more)
        return nb::none();
    nb::object power = nb::steal(PyNumber_Power(nb::int_(2).ptr(), attempt.ptr(), Py_None));
    if (!power.is_valid())
        throw nb::python_error();
    nb::object delay = nb::steal(PyNumber_Multiply(vt::attr(self, "BACK_OFF_FACTOR").ptr(), power.ptr()));
    if (!delay.is_valid())
        throw nb::python_error();
    return delay;
}

// What an attempt gives when the loop goes on with the next attempt (after the back-off wait,
// or when the response block swallowed an exception): a private marker, never a result.
nb::handle next_attempt() {
    static nb::handle marker = nb::steal(PyObject_CallNoArgs((PyObject *) &PyBaseObject_Type)).release();
    return marker;  // kept for the life of the process
}

nb::object json_loads(nb::handle globals, nb::handle text) {
    return vt::attr(vt::lookup_global(globals, "json"), "loads")(text);
}

// The body of a response decoded as JSON; an invalid handle when it is not JSON (the decoder's
// error, a ValueError, goes to `decoder_error`).
nb::object json_or_nothing(nb::handle globals, nb::handle text, nb::object &decoder_error) {
    try {
        return json_loads(globals, text);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError))
            throw;
        decoder_error = nb::borrow(error.value());
        return nb::object();
    }
}

// The body text as a str, for messages.
nb::object body_text(nb::handle text) { return PyUnicode_Check(text.ptr()) ? nb::borrow(text) : nb::str(text); }

// A success status: the decoded detection result. A body that is not JSON fails the request with
// its status, the decoder's complaint and the start of the body.
nb::object decoded_result(nb::handle globals, nb::handle status, nb::handle text, nb::handle secrets) {
    nb::object decoder_error;
    nb::object decoded = json_or_nothing(globals, text, decoder_error);
    if (decoded.is_valid())
        return decoded;
    nb::object message = not_json_message(status, redacted(body_text(text), secrets), decoder_error);
    vt::raise_in_context(PyExc_ValueError, vt::safe_str(message), decoder_error);
}

// A final error status: the error value with the status as its code and, as its message, the
// decoded body as text, or what the body shows when it is not JSON.
nb::object final_error(nb::handle globals, nb::handle status, nb::handle text, nb::handle secrets) {
    nb::object decoder_error;
    nb::object decoded = json_or_nothing(globals, text, decoder_error);
    nb::object message = decoded.is_valid() ? redacted(nb::str(decoded), secrets)
                                            : not_json_message(status, redacted(body_text(text), secrets), nb::handle());
    return error_value(globals, nb::str(status), message);
}

// session.post(url=self.base_url, headers=headers, data=payload, ssl=self.verify, timeout=timeout)
nb::object post_request(nb::handle self, nb::handle payload, nb::handle session, nb::handle headers,
                        nb::handle timeout) {
    nb::object post = vt::attr(session, "post");
    nb::object url = vt::attr(self, "base_url"), verify = vt::attr(self, "verify");
    return vt::call_kw(post, {{"url", url}, {"headers", headers}, {"data", payload}, {"ssl", verify},
                              {"timeout", timeout}});
}

nb::object read_text(nb::handle response) { return vt::attr(response, "text")(); }

// status == 200, as Python compares
bool is_ok(nb::handle status) {
    return status.equal(nb::int_(200));
}

nb::object sleep_for(nb::handle globals, nb::handle delay) {
    return vt::lookup_global(globals, "asyncio").attr("sleep")(delay);
}

// Inside the response block (steps 3 to 6): the decoded result, an error value for a final
// status, or `next_attempt()` after the back-off wait.
vt::Task read_response(nb::handle globals, nb::handle self, nb::handle response, nb::handle attempt_number,
                       nb::handle secrets) {
    vt::Scope scope = co_await vt::scope();
    nb::handle status = scope.keep(vt::attr(response, "status"));
    nb::handle text = scope.keep(co_await read_text(response));
    if (is_ok(status))
        co_return decoded_result(globals, status, text, secrets);
    nb::handle delay = scope.keep(back_off(self, status, attempt_number));
    if (delay.is_none())
        co_return final_error(globals, status, text, secrets);
    co_await sleep_for(globals, delay);
    co_return nb::borrow(next_attempt());
}

// One attempt (steps 2 to 6): POST, with headers built for this attempt and the attempt's
// timeout, and the response block.
vt::Task attempt_run(nb::handle globals, nb::handle self, nb::handle payload, nb::handle session,
                     nb::handle attempt_number, nb::handle timeout, nb::handle secrets) {
    vt::Scope scope = co_await vt::scope();
    nb::handle headers = scope.keep(private_method(self, "__get_headers")());
    remember_secrets(headers, secrets);
    vt::AsyncWith block(scope, post_request(self, payload, session, headers, timeout));
    nb::handle response = scope.keep(co_await block.enter());
    vt::OutcomeRef body =
        scope.keep(co_await vt::attempt(read_response(globals, self, response, attempt_number, secrets)));
    nb::object value = co_await block.exit(body);
    if (!body.ok())  // the manager swallowed the block's exception: the block gave nothing
        co_return nb::borrow(next_attempt());
    co_return value;
}

// aiohttp.ClientTimeout(total=seconds): the whole of one attempt, from sending the request to
// the end of its response body.
nb::object client_timeout(nb::handle globals, double seconds) {
    nb::object limit = nb::float_(seconds);
    return vt::call_kw(vt::attr(vt::lookup_global(globals, "aiohttp"), "ClientTimeout"), {{"total", limit}});
}

// One request with its retries.
vt::Task send_with_retries_run(nb::handle globals, nb::handle self, nb::handle payload, nb::handle session) {
    vt::Scope scope = co_await vt::scope();
    Py_ssize_t attempts = PyNumber_AsSsize_t(vt::attr(self, "RETRY_COUNT").ptr(), PyExc_OverflowError);
    if (attempts == -1 && PyErr_Occurred())
        throw nb::python_error();
    double seconds = request_timeout(self);
    nb::handle timeout = scope.keep(client_timeout(globals, seconds));
    nb::handle secrets = scope.keep(nb::list());  // what the attempts' headers carried
    vt::Local attempt_number = scope.local();
    for (Py_ssize_t attempt = 0; attempt < attempts; ++attempt) {
        attempt_number = nb::int_(attempt);
        vt::Outcome outcome =
            co_await vt::attempt(attempt_run(globals, self, payload, session, attempt_number, timeout, secrets));
        // 7. any exception: an error value at once (cancellation and exits pass through)
        if (!outcome.ok()) {
            if (!outcome.matches(PyExc_Exception))
                vt::rethrow_value(outcome.exception());
            co_return error_value(globals, nb::str("REQUEST_FAILED"),
                                  failure_message(outcome.exception(), seconds, secrets));
        }
        if (!outcome.value().is(next_attempt()))
            co_return outcome.get();
    }
    co_return nb::none();
}

// send_with_retries(self, payload, session)
nb::object send_with_retries(vt::Args &a) {
    return vt::spawn(a, send_with_retries_run, a.globals(), a[0], a[1], a[2]);
}

// `async with semaphore: return await request`: a request waits for a free place among those in
// flight before it is sent, so its timeout counts from the sending, not from the queue.
vt::Task bounded_run(nb::handle semaphore, nb::handle request) {
    vt::Scope scope = co_await vt::scope();
    vt::AsyncWith slot(scope, semaphore);
    co_await slot.enter();
    vt::OutcomeRef sent = scope.keep(co_await vt::attempt(request));
    co_return co_await slot.exit(sent);
}

// asyncio.gather(*(self.send_with_retries(payload, session) for payload in payloads),
//                return_exceptions=True): every request coroutine made at once, in body order; with a
// semaphore (more bodies than places in flight), each is sent when a place is free.
nb::object gather_requests(nb::handle globals, nb::handle self, nb::handle payloads, nb::handle session,
                           nb::handle semaphore) {
    nb::object send = self.attr("send_with_retries");
    nb::handle name = vt::interned("bounded_request");
    nb::list tasks;
    for (nb::handle payload : payloads) {
        nb::object request = send(payload, session);
        if (semaphore.is_none())
            tasks.append(request);
        else
            tasks.append(vt::spawn(bounded_run, name, name, semaphore, request));
    }
    nb::object gather = vt::lookup_global(globals, "asyncio").attr("gather");
    nb::dict options;
    options["return_exceptions"] = true;
    nb::object gathering = nb::steal(PyObject_Call(gather.ptr(), nb::tuple(tasks).ptr(), options.ptr()));
    if (!gathering.is_valid())
        throw nb::python_error();
    return gathering;
}

nb::object as_list(nb::object values) {
    if (PyList_Check(values.ptr()))
        return values;
    nb::object list = nb::steal(PySequence_List(values.ptr()));
    if (!list.is_valid())
        throw nb::python_error();
    return list;
}

// Inside the session block: every request posted, at most the bound in flight at once; their
// outcomes in body order.
vt::Task post_all(nb::handle globals, nb::handle self, nb::handle payloads, nb::handle session,
                  nb::handle semaphore) {
    co_return as_list(co_await gather_requests(globals, self, payloads, session, semaphore));
}

// The connections aiohttp's session keeps by default.
constexpr Py_ssize_t default_pool = 100;

// The session: a connection for every request in flight, so that no request, once sent, waits
// for a connection (its timeout would count the wait). The default session has enough of them
// for up to `default_pool` requests in flight.
nb::object new_session(nb::handle globals, Py_ssize_t in_flight) {
    nb::object aiohttp = vt::lookup_global(globals, "aiohttp");
    if (in_flight <= default_pool)
        return vt::attr(aiohttp, "ClientSession")();
    nb::object limit = nb::int_(in_flight);
    nb::object connector = vt::call_kw(vt::attr(aiohttp, "TCPConnector"), {{"limit", limit}});
    return vt::call_kw(vt::attr(aiohttp, "ClientSession"), {{"connector", connector}});
}

// asyncio.Semaphore(bound) when there are more bodies than places in flight, else None.
nb::object places_in_flight(nb::handle globals, Py_ssize_t count, Py_ssize_t bound) {
    if (count <= bound)
        return nb::none();
    return vt::lookup_global(globals, "asyncio").attr("Semaphore")(bound);
}

vt::Task compute_metric_run(nb::handle globals, nb::handle self, nb::handle api_payloads) {
    vt::Scope scope = co_await vt::scope();
    Py_ssize_t bound = in_flight_bound(self);
    request_timeout(self);  // a setting that cannot be used fails the evaluation, not every record
    nb::handle payloads = scope.keep(as_list(nb::borrow(api_payloads)));
    Py_ssize_t count = PyList_GET_SIZE(payloads.ptr());
    // more bodies than places in flight: the others wait for a place
    nb::handle semaphore = scope.keep(places_in_flight(globals, count, bound));
    nb::handle session = scope.keep(new_session(globals, count < bound ? count : bound));
    vt::AsyncWith block(scope, session);
    co_await block.enter();
    vt::OutcomeRef posted = scope.keep(co_await vt::attempt(post_all(globals, self, payloads, session, semaphore)));
    co_return co_await block.exit(posted);
}

// __compute_metric(self, api_payloads)
nb::object compute_metric(vt::Args &a) {
    return vt::spawn(a, compute_metric_run, a.globals(), a[0], a[1]);
}

// ---------------------------------------------------------------------------------------------
// Entry points

// payloads, record_ids = self.__pre_process_data(data=data): the pair, with the unpacking
// errors Python gives.
nb::object prepared_pair(nb::handle self, nb::handle data) {
    nb::object prepared = vt::call_kw(private_method(self, "__pre_process_data"), {{"data", data}});
    if (!PyObject_TypeCheck(prepared.ptr(), &PyTuple_Type) && !PyObject_TypeCheck(prepared.ptr(), &PyList_Type)) {
        nb::object iterator = nb::steal(PyObject_GetIter(prepared.ptr()));
        if (!iterator.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError))
                throw nb::python_error();
            PyErr_Clear();
            vt::raise(PyExc_TypeError, "cannot unpack non-iterable " + vt::short_type_name(prepared) + " object");
        }
    }
    nb::object pair = nb::steal(PySequence_Tuple(prepared.ptr()));
    if (!pair.is_valid())
        throw nb::python_error();
    Py_ssize_t got = PyTuple_GET_SIZE(pair.ptr());
    if (got > 2)
        vt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (got < 2)
        vt::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    return pair;
}

nb::object compute(nb::handle self, nb::handle payloads) { return private_method(self, "__compute_metric")(payloads); }

vt::Task evaluation_steps(nb::handle self, nb::handle data) {
    vt::Scope scope = co_await vt::scope();
    nb::handle pair = scope.keep(prepared_pair(self, data));
    nb::handle payloads = PyTuple_GET_ITEM(pair.ptr(), 0), record_ids = PyTuple_GET_ITEM(pair.ptr(), 1);
    nb::object outcomes = co_await compute(self, payloads);
    co_return private_method(self, "__post_process")(outcomes, record_ids);
}

vt::Task evaluate_async_run(nb::handle self, nb::handle data) {
    vt::Outcome outcome = co_await vt::attempt(evaluation_steps(self, data));
    if (!outcome.ok())
        vt::raise_metric_failure(outcome.exception(), {self.attr("metric_name")}, vt::Chain::context);
    co_return outcome.get();
}

// evaluate_async(self, data)
nb::object evaluate_async(vt::Args &a) {
    return vt::spawn(a, evaluate_async_run, a[0], a[1]);
}

// evaluate(self, data)
nb::object evaluate(vt::Args &a) {
    nb::handle self = a[0];
    return vt::call(a.global("run_in_event_loop"), {self.attr("evaluate_async")}, {{"data", a[1]}});
}

}  // namespace

}  // namespace varden

using namespace varden;

NB_MODULE(varden, m) {
    m.doc() = "Detection-service provider: computes metrics with the machine-learning service's "
              "text-detection endpoints, one request per record, a bounded number in flight, with retries.";

    vt::import_module(m, "asyncio");
    vt::import_module(m, "json");
    vt::import_module(m, "aiohttp");
    vt::import_module(m, "pandas", "pd");
    vt::import_from(m, "kestrum", {{"APIClient", "KestrumClient"}});
    vt::import_from(m, "veltrim.config", {"GenAIConfiguration"});
    vt::import_from(m, "veltrim.entities.base_classes", {"Error"});
    vt::import_from(m, "veltrim.entities.enums", {"EvaluationProvider", "MetricGroup", "QuarzenGuardianRisks"});
    vt::import_from(m, "veltrim.entities.evaluation_result", {"AggregateMetricResult", "RecordMetricResult"});
    vt::import_from(m, "veltrim.entities.metric_threshold", {"MetricThreshold"});
    vt::import_from(m, "veltrim.providers.tool_call_metric_provider", {"ToolCallMetricProvider"});
    vt::import_from(m, "veltrim.utils.async_util", {"run_in_event_loop"});
    vt::import_from(m, "veltrim.utils.python_utils", {"get_authenticator_token", "transform_str_to_list"});

    // endpoint templates; "{}" is the detection base URL
    m.attr("DETECTION_URL") = "{}/ml/v1/text/detection?version=2023-10-25";
    m.attr("DETECTION_GENERATED_URL") = "{}/ml/v1/text/detection/generated?version=2023-10-25";
    m.attr("DETECTION_CONTEXT_URL") = "{}/ml/v1/text/detection/context?version=2023-10-25";
    m.attr("DETECTION_CHAT_URL") = "{}/ml/v1/text/detection/chat?version=2023-10-25";

    auto list_of = [](std::initializer_list<const char *> names) {
        nb::list list;
        for (const char *name : names)
            list.append(nb::str(name));
        return list;
    };
    m.attr("ACCURACY_METRICS") = list_of({"topic_relevance", "tool_call_accuracy"});
    m.attr("RAG_EVIDENCE_METRICS") = list_of({"faithfulness", "context_relevance"});
    m.attr("RAG_SMALL_MODELS") = list_of({"faithfulness_model", "context_relevance_model"});
    m.attr("EVIDENCES") = list_of({"hap", "pii", "keyword", "regex"});

    // the transport settings used when neither the provider nor the environment sets them
    m.attr("DEFAULT_MAX_IN_FLIGHT") = nb::int_(default_in_flight);
    m.attr("DEFAULT_REQUEST_TIMEOUT") = nb::float_(default_timeout);
    m.attr("MAX_IN_FLIGHT_VARIABLE") = concurrency_variable;
    m.attr("REQUEST_TIMEOUT_VARIABLE") = timeout_variable;

    nb::list retry_statuses;
    for (int status : {502, 503, 504})
        retry_statuses.append(status);

    nb::list no_thresholds;
    nb::object none = nb::none();
    vt::ClassBuilder cls(m, class_name,
                         "Computes one metric with the detection service: one POST per record over one HTTP client "
                         "session, at most MAX_IN_FLIGHT in flight (None: $VELTRIM_DETECTION_CONCURRENCY, else 50), "
                         "each attempt limited to REQUEST_TIMEOUT seconds from its sending (None: "
                         "$VELTRIM_DETECTION_TIMEOUT, else 120), retried on 502/503/504 with back-off; failed requests "
                         "become errors of their records.");
    cls.attr("RETRY_AFTER_STATUS_CODES", retry_statuses)
        .attr("RETRY_COUNT", nb::int_(3))
        .attr("BACK_OFF_FACTOR", nb::int_(1))
        .attr("MAX_IN_FLIGHT", none)
        .attr("REQUEST_TIMEOUT", none)
        .method({"__init__",
                 {{"self"},
                  {"configuration"},
                  {"metric_name"},
                  {"metric_display_name"},
                  {"metric_method", none},
                  {"metric_group", none},
                  {"thresholds", no_thresholds}},
                 /*var_keyword=*/true},
                init,
                "Set up the provider of one metric. Keywords: `api_client` (required: the host API client "
                "whose `kestrum_client` supplies the token and instance id) and `detector_params` (optional "
                "detector parameters sent in every body); other keywords are ignored.")
        .method({"__get_base_url", {{"self"}, {"metric_name"}}}, get_base_url,
                "The endpoint template of the metric.")
        .method({"get_detector_url", {{"self"}, {"api_client"}}}, get_detector_url,
                "The detection base URL for the API client (sets `kestrum_client` and `verify`).")
        .method({"get_service_instance_id", {{"self"}, {"api_client"}}}, get_service_instance_id,
                "The governance service instance id of the API client (sets `kestrum_client`).")
        .method({"__get_headers", {{"self"}}}, get_headers, "The headers of one request attempt.")
        .method({"set_metric_name", {{"self"}, {"metric_name"}}}, set_metric_name,
                "The detector name sent under \"detectors\" for the metric.")
        .method({"__pre_process_data", {{"self"}, {"data"}}}, pre_process_data,
                "The request bodies and record ids of a table: (list of JSON texts, list of ids).")
        .method({"__get_json_payloads",
                 {{"self"},
                  {"input_contents"},
                  {"output_contents"},
                  {"context_contents"},
                  {"tools_catalog_content"},
                  {"tool_calls_content"}}},
                get_json_payloads, "One JSON body per record, in row order.")
        .method({"get_tool_calls_content", {{"self"}, {"data"}}}, get_tool_calls_content,
                "The tool calls of every row, arguments decoded (the table's tool-calls column is decoded "
                "in place).")
        .method({"get_tools_catalog_content", {{"self"}}}, get_tools_catalog_content,
                "The tools catalogue: schemas of the configured tool functions, or the configured value.")
        .method({"evaluate", {{"self"}, {"data"}}}, evaluate,
                "Compute the metric over the table and return its AggregateMetricResult.")
        .method({"evaluate_async", {{"self"}, {"data"}}}, evaluate_async,
                "Coroutine: compute the metric over the table and return its AggregateMetricResult.",
                /*coroutine=*/true)
        .method({"__compute_metric", {{"self"}, {"api_payloads"}}}, compute_metric,
                "Coroutine: post every body over one session, at most MAX_IN_FLIGHT at once; one outcome per "
                "body, in order.",
                /*coroutine=*/true)
        .method({"send_with_retries", {{"self"}, {"payload"}, {"session"}}}, send_with_retries,
                "Coroutine: post one body, retrying on the retry statuses; the decoded result or an error "
                "value {\"error\": Error}.",
                /*coroutine=*/true)
        .method({"__post_process", {{"self"}, {"results"}, {"record_ids"}}}, post_process,
                "Record results and the aggregate of the outcomes.")
        .method({"__get_additional_info", {{"self"}, {"results"}}}, get_additional_info,
                "The evidences of one detection result's detections.");
    cls.finish();
}
