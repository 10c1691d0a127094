"""Source check of the C++ coroutine bodies: nothing a body holds across an await is hidden
from the garbage collector (see support/coroutine_lint.py for the rule and its reasons)."""

from pathlib import Path

import pytest

from support.coroutine_lint import check_snippet, check_tree

NATIVE = Path(__file__).resolve().parents[1] / "native"


@pytest.mark.skipif(not NATIVE.is_dir(), reason="needs the source tree")
def test_coroutine_bodies_hold_nothing_the_collector_cannot_see_across_an_await():
    findings = check_tree(NATIVE)
    assert not findings, "\n".join(map(str, findings))


HEADER = """
struct Holder { nb::object kept; int n; };
struct Pointing { Holder *other; nb::handle h; nb::object make(nb::object x); };
"""


def body(text: str, params: str = "nb::handle a, nb::handle b") -> str:
    return f"vt::Task run({params}) {{\n{text}\n}}\n"


SNIPPETS = [
    # locals
    pytest.param(body("nb::object x = a.attr(\"m\")();\nco_await b;\nuse(x);"), "nb::object x is alive",
                 id="owning-local-across-await"),
    pytest.param(body("nb::object x, y;\nco_await b;"), ["nb::object x is alive", "nb::object y is alive"],
                 id="every-declarator"),
    pytest.param(body("{\n  nb::object x = make();\n  use(x);\n}\nco_await b;"), None, id="local-ended-before-await"),
    pytest.param(body("nb::object x = make();\nco_await std::move(x);\nco_await b;"), None, id="moved-into-the-await"),
    pytest.param(body("nb::object x = make();\nco_await vt::attempt(std::move(x));\nx = make();\nco_await b;"),
                 "nb::object x is alive", id="assigned-again-after-move"),
    pytest.param(body("nb::object x = make();\nuse(std::move(x));\nco_await b;"), "nb::object x is alive",
                 id="move-into-a-call-is-no-release"),
    pytest.param(body("nb::object x = co_await a;\nco_return x;"), None, id="initialised-by-the-await"),
    pytest.param(body("vt::Outcome o = co_await vt::attempt(a);\nco_await b;"), "Outcome o is alive",
                 id="outcome-across-await"),
    pytest.param(body("vt::OutcomeRef o = scope.keep(co_await vt::attempt(a));\nco_await b;"), None,
                 id="outcome-kept-in-scope"),
    pytest.param(body("Holder h{make(), 1};\nco_await b;"), "Holder h is alive", id="struct-with-owning-member"),
    pytest.param(body("Pointing p{};\nco_await b;"), None, id="struct-with-pointer-and-handle-only"),
    pytest.param(body("std::vector<nb::object> xs;\nco_await b;"), "is alive", id="container-of-owning"),
    pytest.param(body("auto f = [&](nb::object x) { use(x); };\nco_await b;\nf(a);"), None, id="lambda-by-reference"),
    pytest.param(body("auto f = [a]() { use(a); };\nco_await b;"), "auto f is alive", id="lambda-by-value"),
    pytest.param(body("vt::Scope scope = co_await vt::scope();\nnb::handle x = scope.keep(make());\nco_await x;"), None,
                 id="kept-in-scope"),
    pytest.param(body("// nb::object x = make(); co_await b;\nconst char *s = \"nb::object y; co_await b\";"), None,
                 id="comments-and-literals"),
    pytest.param("nb::object plain(nb::handle a) {\n nb::object x = make();\n return x;\n}\n", None,
                 id="not-a-coroutine"),
    # parameters
    pytest.param(body("co_return nb::none();", params="nb::object value"), "parameter 'nb::object value'",
                 id="owning-parameter-even-without-await"),
    pytest.param(body("co_await b;", params="vt::Outcome body, nb::handle b"), "parameter 'vt::Outcome body'",
                 id="outcome-parameter"),
    # the awaited expression
    pytest.param(body("co_await a.attr(\"m\")(b);"), "not a name or one call", id="call-of-a-call"),
    pytest.param(body("co_await f(g(a));"), "argument 'g(a)' is a temporary", id="temporary-argument"),
    pytest.param(body("co_await f(a, b, 3, \"x\");"), None, id="names-and-literals"),
    pytest.param(body("co_await vt::attempt(f(a, b));"), None, id="attempt-takes-the-call-over"),
    pytest.param(body("co_await vt::attempt(f(g(a)));"), "attempted expression", id="attempt-of-nested-calls"),
    pytest.param(body("co_return as_list(co_await block.exit(body_));"), None, id="await-inside-an-argument"),
]


@pytest.mark.parametrize("source, complaint", SNIPPETS)
def test_the_check(source, complaint):
    findings = check_snippet(source, extra_sources=(HEADER,))
    complaints = [] if complaint is None else [complaint] if isinstance(complaint, str) else complaint
    assert len(findings) == len(complaints), findings
    for finding, expected in zip(findings, complaints):
        assert expected in finding.message
