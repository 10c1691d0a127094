// What leaves the process: the per-record value lists cut from the table, the tool-call and
// tool-catalogue content, and the JSON body of every metric kind.
#include "common.hpp"

#include "vt/call.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"
#include "vt/klass.hpp"
#include "vt/sequence.hpp"

#include <cmath>
#include <string>

namespace varden {

namespace {

// The values of one table column as a list, in row order.
nb::object column_values(nb::handle data, nb::handle column) {
    nb::object values = nb::steal(PyObject_GetItem(data.ptr(), column.ptr()));
    if (!values.is_valid())
        throw nb::python_error();
    // a list of our own: the column may keep the list it gives, and change it while we read it
    return vt::own_list(values.attr("to_list")());
}

// The values of one table column, a missing cell (None, NaN, pandas NA or NaT) as None: a body
// says null for it, never the bare NaN token that JSON does not have, and never fails on NA.
nb::object cell_values(nb::handle data, nb::handle column) {
    nb::object values = column_values(data, column);
    nb::object pandas = nb::module_::import_("pandas");
    nb::object na = pandas.attr("NA"), nat = pandas.attr("NaT");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        PyObject *cell = PyList_GET_ITEM(values.ptr(), i);
        bool missing = cell == na.ptr() || cell == nat.ptr() ||
                       (PyFloat_Check(cell) && std::isnan(PyFloat_AS_DOUBLE(cell)));
        if (missing && PyList_SetItem(values.ptr(), i, Py_NewRef(Py_None)) != 0)
            throw nb::python_error();
    }
    return values;
}

nb::object first_of(nb::handle fields) {
    nb::object first = nb::steal(PySequence_GetItem(fields.ptr(), 0));
    if (!first.is_valid())
        throw nb::python_error();
    return first;
}

// The shapes of the bodies, chosen by the metric name.
enum class Shape { prompt_and_answer, input_and_context, output_and_context, chat, input_only };

Shape shape_of(nb::handle metric_name) {
    if (vt::text_equals(metric_name, "answer_relevance"))
        return Shape::prompt_and_answer;
    if (vt::text_equals(metric_name, "context_relevance"))
        return Shape::input_and_context;
    if (vt::text_equals(metric_name, "faithfulness"))
        return Shape::output_and_context;
    if (vt::text_equals(metric_name, "tool_call_accuracy"))
        return Shape::chat;
    return Shape::input_only;
}

// Pairing stops at the shorter list; a missing list cannot be paired (as zip() refuses None).
Py_ssize_t paired_length(nb::handle first, nb::handle second) {
    for (nb::handle list : {first, second})
        if (list.is_none())
            vt::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    Py_ssize_t a = PyList_GET_SIZE(first.ptr()), b = PyList_GET_SIZE(second.ptr());
    return a < b ? a : b;
}

// One body: `head` (the "detectors" member and the separator after it), the record's members,
// and the closing brace.
class BodyWriter {
public:
    explicit BodyWriter(std::string head) : head_(std::move(head)) {}

    std::string &start() {
        buffer_.assign(head_);
        return buffer_;
    }
    nb::object finish() {
        buffer_.push_back('}');
        return vt::json::text(buffer_);
    }

private:
    std::string head_;
    std::string buffer_;
};

void check_list_or_none(nb::handle value, const char *name) {
    if (!value.is_none())
        vt::check_exact_type(value, &PyList_Type, name);
}

}  // namespace

// __get_json_payloads(self, input_contents, output_contents, context_contents, tools_catalog_content,
//                     tool_calls_content)
nb::object get_json_payloads(vt::Args &a) {
    nb::handle self = a[0], inputs = a[1], outputs = a[2], contexts = a[3], catalog = a[4], tool_calls = a[5];
    vt::check_exact_type(inputs, &PyList_Type, "input_contents");
    check_list_or_none(outputs, "output_contents");
    check_list_or_none(contexts, "context_contents");
    check_list_or_none(catalog, "tools_catalog_content");
    check_list_or_none(tool_calls, "tool_calls_content");

    nb::object metric_name = self.attr("metric_name");
    nb::object detector = self.attr("set_metric_name")(metric_name);
    nb::object params = self.attr("detector_params");

    Shape shape = shape_of(metric_name);
    nb::handle first = inputs, second;
    switch (shape) {
    case Shape::prompt_and_answer: second = outputs; break;
    case Shape::input_and_context: second = contexts; break;
    case Shape::output_and_context: first = outputs, second = contexts; break;
    case Shape::chat: second = tool_calls; break;
    case Shape::input_only: break;
    }
    Py_ssize_t n = shape == Shape::input_only ? PyList_GET_SIZE(inputs.ptr()) : paired_length(first, second);
    if (n == 0)
        return nb::list();  // no body, so nothing is encoded

    // the detectors member is shared by every body: encoded once
    std::string head = "{\"detectors\": {";
    vt::json::append_key(head, detector);
    head.append(": ");
    if (vt::truthy(params))
        vt::json::append(head, params);
    else
        head.append("{}");
    head.append("}, ");
    BodyWriter writer(std::move(head));
    std::string tools_json;  // encoded where the first body needs it
    bool tools_ready = false;

    nb::object bodies = new_list(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // both lists may have been shortened by a value's encoding: check before every read
        if (i >= PyList_GET_SIZE(first.ptr()) || (second.is_valid() && i >= PyList_GET_SIZE(second.ptr())))
            vt::raise(PyExc_RuntimeError, "a value list changed size while the request bodies were built");
        nb::object one = nb::borrow(PyList_GET_ITEM(first.ptr(), i));
        nb::object two = second.is_valid() ? nb::borrow(PyList_GET_ITEM(second.ptr(), i)) : nb::object();
        std::string &out = writer.start();
        switch (shape) {
        case Shape::prompt_and_answer:
            out.append("\"prompt\": ");
            vt::json::append(out, one);
            out.append(", \"generated_text\": ");
            vt::json::append(out, two);
            break;
        case Shape::input_and_context:
        case Shape::output_and_context:
            out.append("\"input\": ");
            vt::json::append(out, one);
            out.append(", \"context_type\": \"docs\", \"context\": ");
            vt::json::append(out, two);
            break;
        case Shape::chat:
            out.append("\"messages\": [{\"content\": ");
            vt::json::append(out, one);
            out.append(", \"role\": \"user\"}, {\"tool_calls\": ");
            vt::json::append(out, two);
            out.append(", \"role\": \"assistant\"}], \"tools\": ");
            if (!tools_ready) {
                vt::json::append(tools_json, catalog);
                tools_ready = true;
            }
            out.append(tools_json);
            break;
        case Shape::input_only:
            out.append("\"input\": ");
            vt::json::append(out, one);
            break;
        }
        PyList_SET_ITEM(bodies.ptr(), i, writer.finish().release().ptr());
    }
    return bodies;
}

// __pre_process_data(self, data)
nb::object pre_process_data(vt::Args &a) {
    nb::handle self = a[0], data = a[1];
    nb::object configuration = self.attr("configuration");
    nb::object metric_name = self.attr("metric_name");

    nb::object inputs = cell_values(data, first_of(configuration.attr("input_fields")));
    nb::object outputs = nb::none(), contexts = nb::none(), catalog = nb::none(), tool_calls = nb::none();

    if (vt::text_equals(metric_name, "answer_relevance") || vt::text_equals(metric_name, "faithfulness"))
        outputs = cell_values(data, first_of(configuration.attr("output_fields")));

    if (vt::text_equals(metric_name, "context_relevance") || vt::text_equals(metric_name, "faithfulness")) {
        nb::object fields = configuration.attr("context_fields");
        size_t n_fields = nb::len(fields);
        if (n_fields > 1) {
            // each record's context: its cells in the context columns, in the columns' order
            std::vector<nb::object> columns;
            Py_ssize_t rows = PY_SSIZE_T_MAX;
            for (nb::handle field : fields) {
                columns.push_back(cell_values(data, field));
                Py_ssize_t size = PyList_GET_SIZE(columns.back().ptr());
                rows = size < rows ? size : rows;
            }
            if (columns.empty())
                rows = 0;  // fields that iterate as none: no columns, no rows (as zip() of nothing)
            contexts = new_list(rows);
            for (Py_ssize_t i = 0; i < rows; ++i) {
                nb::object row = new_list((Py_ssize_t) columns.size());
                for (size_t c = 0; c < columns.size(); ++c) {
                    PyObject *cell = PyList_GET_ITEM(columns[c].ptr(), i);
                    PyList_SET_ITEM(row.ptr(), (Py_ssize_t) c, Py_NewRef(cell));
                }
                PyList_SET_ITEM(contexts.ptr(), i, row.release().ptr());
            }
        } else if (n_fields == 1) {
            // one column: each cell becomes a list (a list written as text is parsed)
            nb::object cells = cell_values(data, first_of(fields));
            nb::object transform = a.global("transform_str_to_list");
            Py_ssize_t rows = PyList_GET_SIZE(cells.ptr());
            contexts = new_list(rows);
            for (Py_ssize_t i = 0; i < rows; ++i)
                PyList_SET_ITEM(contexts.ptr(), i, transform(nb::handle(PyList_GET_ITEM(cells.ptr(), i))).release().ptr());
        }
    }

    if (vt::text_equals(metric_name, "tool_call_accuracy")) {
        catalog = self.attr("get_tools_catalog_content")();
        tool_calls = self.attr("get_tool_calls_content")(data);
    }

    nb::object bodies = private_method(self, "__get_json_payloads")(inputs, outputs, contexts, catalog, tool_calls);
    nb::object record_ids = cell_values(data, configuration.attr("record_id_field"));
    return nb::make_tuple(bodies, record_ids);
}

// get_tool_calls_content(self, data)
nb::object get_tool_calls_content(vt::Args &a) {
    nb::handle self = a[0], data = a[1];
    nb::object field = self.attr("configuration").attr("tool_calls_field");
    if (field.is_none() || !vt::truthy(field))
        return nb::list();

    // decode the text cells of the column, and write the decoded column back into the table
    nb::object loads = a.global("json").attr("loads");
    nb::object cells = column_values(data, field);
    Py_ssize_t rows = PyList_GET_SIZE(cells.ptr());
    for (Py_ssize_t i = 0; i < rows; ++i) {
        nb::handle cell = PyList_GET_ITEM(cells.ptr(), i);
        if (PyUnicode_Check(cell.ptr())) {
            nb::object decoded = loads(cell);
            if (PyList_SetItem(cells.ptr(), i, decoded.release().ptr()) != 0)
                throw nb::python_error();
        }
    }
    nb::object column = nb::steal(PyObject_GetItem(data.ptr(), field.ptr()));
    if (!column.is_valid())
        throw nb::python_error();
    nb::object decoded_column = vt::call(a.global("pd").attr("Series"), {cells},
                                         {{"index", column.attr("index")}, {"dtype", nb::str("object")},
                                          {"name", column.attr("name")}});
    if (PyObject_SetItem(data.ptr(), field.ptr(), decoded_column.ptr()) != 0)
        throw nb::python_error();

    nb::object extract = a.global("ToolCallMetricProvider").attr("extract_tool_calls_from_response");
    nb::str function_key("function"), arguments_key("arguments");
    nb::object result = new_list(rows);
    for (Py_ssize_t i = 0; i < rows; ++i) {
        if (i >= PyList_GET_SIZE(cells.ptr()))
            vt::raise(PyExc_RuntimeError, "the tool-calls column changed size while it was read");
        nb::object cell = nb::borrow(PyList_GET_ITEM(cells.ptr(), i));
        nb::object tool_calls = extract(cell);
        for (nb::handle call : tool_calls) {
            nb::object function = nb::steal(PyObject_GetItem(call.ptr(), function_key.ptr()));
            if (!function.is_valid())
                throw nb::python_error();
            nb::object arguments = nb::steal(PyObject_GetItem(function.ptr(), arguments_key.ptr()));
            if (!arguments.is_valid())
                throw nb::python_error();
            if (PyUnicode_Check(arguments.ptr())) {
                nb::object decoded = loads(arguments);
                if (PyObject_SetItem(function.ptr(), arguments_key.ptr(), decoded.ptr()) != 0)
                    throw nb::python_error();
            }
        }
        PyList_SET_ITEM(result.ptr(), i, tool_calls.release().ptr());
    }
    return result;
}

// get_tools_catalog_content(self)
nb::object get_tools_catalog_content(vt::Args &a) {
    nb::handle self = a[0];
    nb::object tools = self.attr("configuration").attr("tools");
    if (!PyList_Check(tools.ptr()))
        return tools;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tools.ptr()); ++i)
        if (!PyCallable_Check(PyList_GET_ITEM(tools.ptr(), i)))
            return tools;
    nb::object schemas = a.global("ToolCallMetricProvider").attr("get_tools_list_schema")(tools);
    nb::list catalog;
    for (nb::handle schema : schemas)
        catalog.append(schema.attr("model_dump")());
    return catalog;
}

}  // namespace varden
