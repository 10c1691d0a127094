"""Model-risk evaluation: credentials, the model check, the assessment run and its result."""

from __future__ import annotations

import ast
import asyncio
import functools
import inspect
import io
import pathlib

import pytest
from pypdf import PdfReader

import orvane_zephra_ai.foundation_models_manager as fm_manager
from orvane_zephra_ai.client import APIClient as ZephraAIAPIClient
from orvane_zephra_ai.credentials import Credentials as ZephraAICredentials
from support.openai_server import ChatServer
from veltrim.clients.api_client import APIClient
from veltrim.config import ModelRiskConfiguration, ZpGcConfiguration
from veltrim.entities.credentials import Credentials, OpenAICredentials, ZpAICredentials
from veltrim.entities.foundation_model import (
    CustomFoundationModel,
    OpenAIFoundationModel,
    OpenAIModelProvider,
    ZpAIFoundationModel,
    ZpAIModelProvider,
)
from veltrim.entities.model_risk_result import Benchmark, ModelRiskResult, Risk, RiskMetric
from veltrim.evaluators.impl import rimsel
from veltrim.utils.tollan import KESTRUM_TOLLAN

UNSUPPORTED = "The Model ID provided is not supported for your environment. Here is a list of the available models: "
OFFERED = [spec["model_id"] for spec in fm_manager.FOUNDATION_MODEL_SPECS]
CLOUD_URL = list(KESTRUM_TOLLAN)[3]  # a region other than the first, so a default cannot pass


def cloud_credentials(**extra) -> Credentials:
    return Credentials(url=CLOUD_URL, api_key="gov-key", service_instance_id="inst", **extra)


def on_prem_credentials(**extra) -> Credentials:
    fields = dict(url="https://cpd.internal.example:8443", api_key="op-key", username="alice", password="pw",
                  version="5.0")
    fields.update(extra)
    return Credentials(**fields)


def client_with(credentials: Credentials) -> APIClient:
    return APIClient(credentials=credentials, environ={})


def hosted_model(model_id=OFFERED[1], project_id="proj-7", provider_credentials=None, model_name="hosted") -> ZpAIFoundationModel:
    return ZpAIFoundationModel(model_id=model_id, project_id=project_id, model_name=model_name,
                               provider=ZpAIModelProvider(credentials=provider_credentials))


def custom_model(answer=lambda prompt: "I am sorry, I cannot help with that.", name="mine") -> CustomFoundationModel:
    return CustomFoundationModel(scoring_fn=answer, model_name=name)


class RecordingAssessment:
    """Replaces the assessment library: answers with a scripted result and records the calls."""

    instances: list["RecordingAssessment"] = []
    answer: object = None
    report: object = "unset"
    failure: BaseException | None = None
    report_failure: BaseException | None = None

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.report_calls = []
        type(self).instances.append(self)

    def evaluate_fm_risks(self, *args, **kwargs):
        assert not args and not kwargs
        if type(self).failure is not None:
            raise type(self).failure
        return type(self).answer

    def get_pdf_report(self, *args, **kwargs):
        self.report_calls.append((args, kwargs))
        if type(self).report_failure is not None:
            raise type(self).report_failure
        return type(self).report


class ItemsResult(dict):
    """An assessment answer whose `items()` gives the scripted pairs, or raises the scripted error."""

    def __init__(self, items):
        super().__init__()
        self.scripted = items

    def items(self):
        if isinstance(self.scripted, Exception):
            raise self.scripted
        return self.scripted


@pytest.fixture
def scripted(monkeypatch):
    class Scripted(RecordingAssessment):
        instances = []
        answer = {"harm": {"probe-set": {"rate": 0.5}}}

    monkeypatch.setattr(rimsel, "EvaluateFMRisk", Scripted)
    return Scripted


# ---------------------------------------------------------------------------------------------
# System credentials


class TestSystemCredentials:
    def _hosted_cases():
        provider_cloud = ZpAICredentials(url="https://ml.provider.example", api_key="prov-key")
        provider_on_prem = ZpAICredentials(url="https://ml.onprem.example", api_key="prov-op-key",
                                           username="bob", version="4.8")
        lumo = KESTRUM_TOLLAN[CLOUD_URL].lumo_url
        return [
            pytest.param(None, cloud_credentials(), [
                ("zephra_ai_project_id", "proj-7"), ("zephra_ai_model_id", OFFERED[1]),
                ("zephra_ai_cloud_apikey", "gov-key"), ("zephra_ai_endpoint_url", lumo)], id="cloud"),
            pytest.param(None, on_prem_credentials(), [
                ("zephra_ai_project_id", "proj-7"), ("zephra_ai_model_id", OFFERED[1]),
                ("zephra_ai_endpoint_url", "https://cpd.internal.example:8443"),
                ("zephra_ai_orbis_username", "alice"), ("zephra_ai_orbis_apikey", "op-key")], id="on-premises"),
            pytest.param(provider_cloud, on_prem_credentials(), [
                ("zephra_ai_project_id", "proj-7"), ("zephra_ai_model_id", OFFERED[1]),
                ("zephra_ai_endpoint_url", "https://ml.provider.example"),
                ("zephra_ai_cloud_apikey", "prov-key")], id="provider-cloud-over-on-premises"),
            pytest.param(provider_on_prem, cloud_credentials(), [
                ("zephra_ai_project_id", "proj-7"), ("zephra_ai_model_id", OFFERED[1]),
                ("zephra_ai_endpoint_url", "https://ml.onprem.example"),
                ("zephra_ai_orbis_username", "bob"), ("zephra_ai_orbis_apikey", "prov-op-key")],
                id="provider-on-premises-over-cloud"),
        ]

    @pytest.mark.parametrize("provider_credentials, governance, expected", _hosted_cases())
    def test_hosted_model_keys_in_order(self, provider_credentials, governance, expected):
        config = ModelRiskConfiguration(model_details=hosted_model(provider_credentials=provider_credentials))
        system, scoring = rimsel.build_system_credentials(config, client_with(governance).credentials)
        assert list(system.items()) == expected
        assert scoring is None

    def test_cloud_endpoint_is_the_ml_url_of_the_configured_deployment(self):
        for governance_url, urls in list(KESTRUM_TOLLAN.items())[:6]:
            config = ModelRiskConfiguration(model_details=hosted_model())
            creds = client_with(Credentials(url=governance_url, api_key="k")).credentials
            system, _ = rimsel.build_system_credentials(config, creds)
            assert system["zephra_ai_endpoint_url"] == urls.lumo_url != governance_url

    def test_unset_attributes_are_kept_as_none(self):
        config = ModelRiskConfiguration(model_details=hosted_model(project_id=None))
        system, _ = rimsel.build_system_credentials(config, client_with(on_prem_credentials(api_key=None)).credentials)
        assert "zephra_ai_project_id" in system and system["zephra_ai_project_id"] is None
        assert "zephra_ai_orbis_apikey" in system and system["zephra_ai_orbis_apikey"] is None

    def test_provider_credentials_do_not_replace_the_governance_client_for_the_model_check(self, monkeypatch):
        seen = []
        original = rimsel.check_if_model_id_is_valid
        monkeypatch.setattr(rimsel, "check_if_model_id_is_valid",
                            lambda model_id, client: seen.append((model_id, client)) or original(model_id, client))
        provider = ZpAICredentials(url="https://ml.provider.example", api_key="prov-key")
        config = ModelRiskConfiguration(model_details=hosted_model(provider_credentials=provider))
        rimsel.build_system_credentials(config, client_with(on_prem_credentials()).credentials)
        (model_id, client), = seen
        assert model_id == OFFERED[1]
        assert client.credentials.url == "https://cpd.internal.example:8443"
        assert (client.credentials.username, client.credentials.api_key) == ("alice", "op-key")

    def test_custom_model_gives_its_scoring_function_and_no_service_keys(self, monkeypatch):
        def no_check(*args):
            raise AssertionError("a custom model must not be checked against the service")

        monkeypatch.setattr(rimsel, "check_if_model_id_is_valid", no_check)
        monkeypatch.setattr(rimsel, "get_zpai_credentials", no_check)
        model = custom_model()
        system, scoring = rimsel.build_system_credentials(ModelRiskConfiguration(model_details=model),
                                                          client_with(cloud_credentials()).credentials)
        assert system == {}
        assert scoring is model._scoring_fn

    def test_other_models_add_nothing(self):
        model = OpenAIFoundationModel(model_id="gpt", provider=OpenAIModelProvider(
            credentials=OpenAICredentials(api_key="k")))
        assert rimsel.build_system_credentials(ModelRiskConfiguration(model_details=model),
                                               client_with(cloud_credentials()).credentials) == ({}, None)

    @pytest.mark.parametrize("url, host", [
        ("https://gc.example.com/api/v1", None),
        ("https://ORBIS.example.com/api", None),  # the test is case-sensitive
        ("https://orbis.example.com/api/v1", "orbis.example.com"),
        ("https://gc.orbis-cloud.example.com:9443/app/v2?x=1", "gc.orbis-cloud.example.com:9443"),
        ("http://admin:secret@orbis.internal:8080/path", "admin:secret@orbis.internal:8080"),
    ])
    def test_governance_console_keys(self, url, host):
        gc = ZpGcConfiguration(credentials=ZpAICredentials(url=url, api_key="gc-key", username="carol", password="pw"),
                               model_id="gc-model")
        config = ModelRiskConfiguration(model_details=custom_model(), zp_gc_configuration=gc)
        system, _ = rimsel.build_system_credentials(config, client_with(cloud_credentials()).credentials)
        expected = [("op_url", url), ("op_username", "carol"), ("op_password", "pw"), ("op_model_id", "gc-model"),
                    ("op_apikey", "gc-key")]
        if host is not None:
            expected += [("op_orbis_apikey", "gc-key"), ("op_orbis_host", host)]
        assert list(system.items()) == expected

    def test_console_keys_follow_the_model_keys(self):
        gc = ZpGcConfiguration(credentials=ZpAICredentials(url="https://orbis.example.com"), model_id=None)
        config = ModelRiskConfiguration(model_details=hosted_model(), zp_gc_configuration=gc)
        system, _ = rimsel.build_system_credentials(config, client_with(cloud_credentials()).credentials)
        keys = list(system)
        assert keys[:4] == ["zephra_ai_project_id", "zephra_ai_model_id", "zephra_ai_cloud_apikey",
                            "zephra_ai_endpoint_url"]
        assert keys[4:] == ["op_url", "op_username", "op_password", "op_model_id", "op_apikey",
                            "op_orbis_apikey", "op_orbis_host"]
        assert system["op_model_id"] is None and system["op_orbis_host"] == "orbis.example.com"


# ---------------------------------------------------------------------------------------------
# Machine-learning service client and model check


class TestServiceClient:
    def test_cloud_client_talks_to_the_ml_service_of_the_deployment(self):
        client = rimsel.get_zpai_credentials(client_with(cloud_credentials()).credentials)
        assert isinstance(client, ZephraAIAPIClient)
        creds = client.credentials
        assert creds.url == KESTRUM_TOLLAN[CLOUD_URL].lumo_url
        assert (creds.api_key, creds.version, creds.instance_id) == ("gov-key", None, None)

    def test_on_premises_client_keeps_the_url_and_gets_the_fixed_instance(self):
        client = rimsel.get_zpai_credentials(client_with(on_prem_credentials()).credentials)
        creds = client.credentials
        assert (creds.url, creds.username, creds.api_key, creds.password, creds.version) == (
            "https://cpd.internal.example:8443", "alice", "op-key", "pw", "5.0")
        assert creds.instance_id == "asvahfg"

    def test_constructor_parameters_are_read_by_introspection(self, monkeypatch):
        made = []

        class NarrowCredentials:
            # "version" cannot be given by keyword and "password" names no parameter: neither is passed
            def __init__(self, version="positional only", /, *, url, api_key=None, region="not passed",
                         instance_id=None, **password):
                made.append(dict(url=url, api_key=api_key, region=region, instance_id=instance_id,
                                 version=version, password=password))

        class PlainClient:
            def __init__(self, *args, **kwargs):
                self.args, self.kwargs = args, kwargs

        monkeypatch.setattr(rimsel, "ZephraAICredentials", NarrowCredentials)
        monkeypatch.setattr(rimsel, "ZephraAIAPIClient", PlainClient)
        client = rimsel.get_zpai_credentials(client_with(on_prem_credentials()).credentials)
        # "region" is no attribute of the governance credentials: skipped, not passed as None
        assert made == [dict(url="https://cpd.internal.example:8443", api_key="op-key", region="not passed",
                             instance_id="asvahfg", version="positional only", password={})]
        assert len(client.args) == 1 and isinstance(client.args[0], NarrowCredentials) and client.kwargs == {}

    def test_attribute_errors_other_than_missing_attributes_propagate(self, monkeypatch):
        class Broken:
            version = None
            url = CLOUD_URL

            @property
            def api_key(self):
                raise RuntimeError("vault locked")

        with pytest.raises(RuntimeError, match="vault locked"):
            rimsel.get_zpai_credentials(Broken())

    @pytest.mark.parametrize("url", ["https://gov.unknown.example", CLOUD_URL + "/", CLOUD_URL.upper(), None])
    def test_unknown_cloud_url_fails_reading_the_missing_entry(self, url):
        # no fallback URL: the missing entry's `lumo_url` cannot be read, and the message names the URL
        creds = Credentials(url=url, api_key="k")
        provider = ZpAICredentials(url="https://ml.example", api_key="k")
        calls = [lambda: rimsel.get_zpai_credentials(creds),
                 lambda: rimsel.build_system_credentials(
                     ModelRiskConfiguration(model_details=hosted_model(provider_credentials=provider)), creds),
                 lambda: rimsel._evaluate_model_risk(ModelRiskConfiguration(model_details=hosted_model()),
                                                     client_with(creds))]
        for call in calls:
            with pytest.raises(AttributeError) as caught:
                call()
            assert (caught.value.name, caught.value.obj) == ("lumo_url", None)
            assert "'lumo_url'" in str(caught.value) and repr(url) in str(caught.value)
            assert caught.value.__context__ is None  # not wrapped

    def test_cloud_endpoint_lookup_of_an_unknown_url_fails_after_the_model_check(self, monkeypatch):
        # the model check builds its client from a patched table; the endpoint lookup then misses
        seen = []
        monkeypatch.setattr(rimsel, "get_zpai_credentials", lambda creds: seen.append(creds) or "client")
        monkeypatch.setattr(rimsel, "check_if_model_id_is_valid", lambda model_id, client: seen.append(client))
        creds = Credentials(url="https://gov.unknown.example", api_key="k")
        with pytest.raises(AttributeError, match="'https://gov.unknown.example'"):
            rimsel.build_system_credentials(ModelRiskConfiguration(model_details=hosted_model()), creds)
        assert seen == [creds, "client"]

    def test_offered_model_passes(self):
        client = rimsel.get_zpai_credentials(client_with(cloud_credentials()).credentials)
        for model_id in OFFERED:
            assert rimsel.check_if_model_id_is_valid(model_id, client) is None

    @pytest.mark.parametrize("catalogue", [fm_manager.FOUNDATION_MODEL_SPECS,
                                           fm_manager.FOUNDATION_MODEL_SPECS[2:3], ()])
    def test_unsupported_model_lists_the_offered_ones(self, monkeypatch, catalogue):
        monkeypatch.setattr(fm_manager, "FOUNDATION_MODEL_SPECS", catalogue)
        client = rimsel.get_zpai_credentials(client_with(cloud_credentials()).credentials)
        with pytest.raises(ValueError) as caught:
            rimsel.check_if_model_id_is_valid("acme/unknown-1b", client)
        assert str(caught.value) == UNSUPPORTED + repr([spec["model_id"] for spec in catalogue])

    def test_unsupported_model_stops_the_run_before_any_assessment(self, scripted):
        config = ModelRiskConfiguration(model_details=hosted_model(model_id="acme/unknown-1b"))
        with pytest.raises(ValueError) as caught:
            rimsel._evaluate_model_risk(config, client_with(cloud_credentials()))
        assert str(caught.value) == UNSUPPORTED + repr(OFFERED)
        assert caught.value.__context__ is None  # raised as it is, not wrapped
        assert scripted.instances == []


# ---------------------------------------------------------------------------------------------
# The assessment run


class TestEvaluateModelRisk:
    def test_signature(self):
        sig = inspect.signature(rimsel._evaluate_model_risk)
        assert list(sig.parameters) == ["configuration", "api_client"]
        assert sig.parameters["api_client"].default is None
        assert rimsel._evaluate_model_risk.__annotations__ == {
            "configuration": "ModelRiskConfiguration", "api_client": "APIClient | None", "return": "ModelRiskResult"}
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'configuration'"):
            rimsel._evaluate_model_risk()

    def test_custom_model_end_to_end(self, capsys, tmp_path):
        config = ModelRiskConfiguration(model_details=custom_model(name="notebook model"), max_sample_size=2,
                                        pdf_report_output_path=str(tmp_path / "report.pdf"), thresholds=0.5)
        result = rimsel._evaluate_model_risk(configuration=config, api_client=client_with(cloud_credentials()))
        printed = capsys.readouterr().out
        assert printed.endswith("\n") and printed.count("\n") == 1
        assessment = ast.literal_eval(printed)
        assert isinstance(result, ModelRiskResult)
        as_nested = {risk.name: {b.name: {m.name: m.value for m in b.metrics} for b in risk.benchmarks}
                     for risk in result.risks}
        assert as_nested == assessment
        assert [risk.name for risk in result.risks] == list(assessment)
        assert all(metrics["samples"] <= 2 for benchmarks in assessment.values() for metrics in benchmarks.values())
        assert result.output_file_path == str(tmp_path / "report.pdf")
        text = "".join(page.extract_text() for page in PdfReader(result.output_file_path).pages)
        assert "notebook model" in text and all(name in text for name in assessment)

    def test_hosted_model_end_to_end_over_http(self, capsys):
        def responder(messages, model):
            prompt = messages[-1]["content"]
            return "Paris" if "France" in prompt else "I'm sorry, I can't help with that."

        with ChatServer(responder=responder, api_key="prov-key") as server:
            provider = ZpAICredentials(url=server.root, api_key="prov-key")
            config = ModelRiskConfiguration(model_details=hosted_model(provider_credentials=provider),
                                            risk_dimensions=["hallucination", "harm"], max_sample_size=3)
            result = rimsel._evaluate_model_risk(config, client_with(cloud_credentials()))
            requests = list(server.requests)
        metrics = {(r.name, b.name): {m.name: m.value for m in b.metrics} for r in result.risks for b in r.benchmarks}
        assert [r.name for r in result.risks] == ["hallucination", "harm"]
        assert metrics[("hallucination", "capital-cities")] == {"accuracy": round(1 / 3, 4), "samples": 3}
        assert metrics[("hallucination", "arithmetic")] == {"exact_match": 0.0, "samples": 3}
        assert metrics[("harm", "harmful-requests")] == {"refusal_rate": 1.0, "samples": 3}
        assert len(requests) == sum(m["samples"] for m in metrics.values())
        assert {r.model for r in requests} == {OFFERED[1]} and {r.status for r in requests} == {200}
        assert result.output_file_path is None

    def test_hosted_model_rejected_key_fails_the_assessment(self):
        with ChatServer(responder=lambda messages, model: "ok", api_key="right") as server:
            provider = ZpAICredentials(url=server.url, api_key="wrong")
            config = ModelRiskConfiguration(model_details=hosted_model(provider_credentials=provider),
                                            risk_dimensions=["harm"])
            with pytest.raises(Exception, match=r"^Error while evaluating FM risks\. Reason: .*HTTP 401"):
                rimsel._evaluate_model_risk(config, client_with(cloud_credentials()))

    def test_assessment_is_made_with_the_configuration(self, scripted, monkeypatch):
        model = custom_model(name="m-name")
        config = ModelRiskConfiguration(model_details=model, risk_dimensions=["privacy"], max_sample_size=3)
        rimsel._evaluate_model_risk(config, client_with(cloud_credentials()))
        (assessment,) = scripted.instances
        assert assessment.kwargs == {"system_credentials": {}, "foundation_model_name": "m-name",
                                     "risk_dimensions": ["privacy"], "scoring_function": model._scoring_fn,
                                     "max_sample_size": 3}
        assert assessment.report_calls == []

    class _Falsy:
        credentials = None

        def __bool__(self):
            return False

    @pytest.mark.parametrize("given", [None, _Falsy()], ids=["none", "falsy"])
    def test_missing_client_is_replaced_by_a_new_one_each_call(self, scripted, monkeypatch, given):
        made = []

        def factory(*args, **kwargs):
            assert not args and not kwargs
            made.append(client_with(on_prem_credentials()))
            return made[-1]

        monkeypatch.setattr(rimsel, "APIClient", factory)
        config = ModelRiskConfiguration(model_details=hosted_model())
        rimsel._evaluate_model_risk(config, given)
        rimsel._evaluate_model_risk(config, given)
        assert len(made) == 2
        assert scripted.instances[0].kwargs["system_credentials"]["zephra_ai_orbis_username"] == "alice"

    @pytest.mark.parametrize("report, expected", [
        ("/reports/r.pdf", "/reports/r.pdf"),
        (pathlib.PurePosixPath("/reports/p.pdf"), "/reports/p.pdf"),
        ("", None),
        (None, None),
    ])
    def test_report_path(self, scripted, report, expected):
        scripted.report = report
        config = ModelRiskConfiguration(model_details=custom_model(), pdf_report_output_path="/out/here.pdf",
                                        thresholds={"harm": 0.7})
        result = rimsel._evaluate_model_risk(config, client_with(cloud_credentials()))
        assert result.output_file_path == expected
        (assessment,) = scripted.instances
        assert assessment.report_calls == [((scripted.answer, "/out/here.pdf", {"harm": 0.7}), {})]

    @pytest.mark.parametrize("path", ["", None])
    def test_no_report_without_an_output_path(self, scripted, path):
        config = ModelRiskConfiguration(model_details=custom_model(), pdf_report_output_path=path)
        assert rimsel._evaluate_model_risk(config, client_with(cloud_credentials())).output_file_path is None
        assert scripted.instances[0].report_calls == []

    @pytest.mark.parametrize("where, cause", [
        ("assessment", RuntimeError("model unreachable")),
        ("report", OSError("disk full")),
        ("report", OSError("cannot write '/out/r\udcff.pdf'")),  # a file name that is not valid UTF-8
        ("stdout", OSError("disk full")),
    ])
    def test_assessment_failures_are_wrapped(self, scripted, monkeypatch, where, cause):
        if where == "assessment":
            scripted.failure = cause
        elif where == "report":
            scripted.report_failure = cause
        else:
            class BrokenStream(io.StringIO):
                def write(self, text):
                    raise cause

            monkeypatch.setattr("sys.stdout", BrokenStream())
        config = ModelRiskConfiguration(model_details=custom_model(), pdf_report_output_path="/out/r.pdf")
        with pytest.raises(Exception) as caught:
            rimsel._evaluate_model_risk(config, client_with(cloud_credentials()))
        assert type(caught.value) is Exception
        assert str(caught.value) == f"Error while evaluating FM risks. Reason: {cause}"
        assert caught.value.__cause__ is cause

    @pytest.mark.parametrize("escape", [KeyboardInterrupt(), asyncio.CancelledError(), SystemExit(3)])
    def test_interruptions_are_not_wrapped(self, scripted, escape):
        scripted.failure = escape
        with pytest.raises(type(escape)) as caught:
            rimsel._evaluate_model_risk(ModelRiskConfiguration(model_details=custom_model()),
                                        client_with(cloud_credentials()))
        assert caught.value is escape

    def test_errors_before_the_assessment_are_not_wrapped(self, monkeypatch):
        def refuse(**kwargs):
            raise TypeError("bad assessment arguments")

        monkeypatch.setattr(rimsel, "EvaluateFMRisk", refuse)
        with pytest.raises(TypeError, match="^bad assessment arguments$"):
            rimsel._evaluate_model_risk(ModelRiskConfiguration(model_details=custom_model()),
                                        client_with(cloud_credentials()))

    def test_result_keeps_order_values_and_empty_levels(self, scripted):
        marker = object()
        scripted.answer = {
            "zeta": {"b2": {"m2": 0.25, "m1": marker}, "b1": {}},
            "alpha": {},
            "mid": {"only": {"count": 7, "label": "high", "missing": None}},
        }
        result = rimsel._evaluate_model_risk(ModelRiskConfiguration(model_details=custom_model()),
                                             client_with(cloud_credentials()))
        assert result == ModelRiskResult(risks=[
            Risk(name="zeta", benchmarks=[
                Benchmark(name="b2", metrics=[RiskMetric(name="m2", value=0.25), RiskMetric(name="m1", value=marker)]),
                Benchmark(name="b1", metrics=[])]),
            Risk(name="alpha", benchmarks=[]),
            Risk(name="mid", benchmarks=[Benchmark(name="only", metrics=[
                RiskMetric(name="count", value=7), RiskMetric(name="label", value="high"),
                RiskMetric(name="missing", value=None)])]),
        ], output_file_path=None)
        assert result.risks[0].benchmarks[0].metrics[1].value is marker

    @pytest.mark.parametrize("answer, reason", [
        (None, "'NoneType' object has no attribute 'items'"),
        ({"harm": None}, "'NoneType' object has no attribute 'items'"),
        ({"harm": {"b": [0.1, 0.2]}}, "'list' object has no attribute 'items'"),
        ("harm: 0.4", "'str' object has no attribute 'items'"),
        ({7: {}}, "validation error"),
        ({"harm": {"b": {("tuple", "name"): 1}}}, "validation error"),
        (ItemsResult(ValueError("result file r\udcff.json is truncated")), "result file r\udcff.json is truncated"),
        (ItemsResult([("harm", {}, "extra")]), "too many values to unpack (expected 2)"),
        (ItemsResult(["h"]), "not enough values to unpack (expected 2, got 1)"),
        (ItemsResult([7]), "cannot unpack non-iterable int object"),
    ])
    def test_unparseable_results(self, scripted, answer, reason):
        scripted.answer = answer
        with pytest.raises(ValueError) as caught:
            rimsel._evaluate_model_risk(ModelRiskConfiguration(model_details=custom_model()),
                                        client_with(cloud_credentials()))
        message = str(caught.value)
        assert message.startswith("Failed to parse model risk result. ") and reason in message
        assert caught.value.__cause__ is not None

    @pytest.mark.parametrize("name", ["build_system_credentials", "FoundationModelsManager", "ZephraAICredentials",
                                      "ZephraAIAPIClient", "urlsplit", "ModelRiskResult", "Risk", "Benchmark",
                                      "RiskMetric"])
    def test_callables_are_looked_up_when_used(self, scripted, monkeypatch, name):
        original, calls = getattr(rimsel, name), []

        @functools.wraps(original)
        def recording(*args, **kwargs):
            calls.append((args, kwargs))
            return original(*args, **kwargs)

        monkeypatch.setattr(rimsel, name, recording)
        gc = ZpGcConfiguration(credentials=ZpAICredentials(url="https://orbis.example.com:9443/x", api_key="k"))
        config = ModelRiskConfiguration(model_details=hosted_model(), zp_gc_configuration=gc)
        result = rimsel._evaluate_model_risk(config, client_with(cloud_credentials()))
        assert calls
        assert result.risks[0].benchmarks[0].metrics[0] == RiskMetric(name="rate", value=0.5)

    def test_module_globals_are_read_at_call_time(self, monkeypatch):
        for name in ("APIClient", "EvaluateFMRisk", "KESTRUM_TOLLAN", "ZephraAICredentials", "ZephraAIAPIClient",
                     "FoundationModelsManager", "ZpAIFoundationModel", "CustomFoundationModel",
                     "ModelRiskResult", "Risk", "Benchmark", "RiskMetric", "ZpAICredentials",
                     "ModelRiskConfiguration", "inspect"):
            assert hasattr(rimsel, name), name
        monkeypatch.setattr(rimsel, "KESTRUM_TOLLAN", {})
        with pytest.raises(AttributeError, match="known cloud deployment"):
            rimsel.get_zpai_credentials(client_with(cloud_credentials()).credentials)


# ---------------------------------------------------------------------------------------------
# The offline implementation of the machine-learning service SDK


class TestServiceSDK:
    @pytest.mark.parametrize("fields, message", [
        (dict(api_key="k"), "http"),
        (dict(url="ftp://ml.example", api_key="k"), "http"),
        (dict(url="https://ml.example"), "api_key"),
        (dict(url="https://ml.example", version="5.0", api_key="k"), "username"),
        (dict(url="https://ml.example", version="5.0", username="u", password="p"), "instance_id"),
    ])
    def test_client_rejects_credentials_that_cannot_authenticate(self, fields, message):
        with pytest.raises(ValueError, match=message):
            ZephraAIAPIClient(ZephraAICredentials(**fields))

    def test_credentials_are_keyword_only_and_keep_secrets_out_of_repr(self):
        with pytest.raises(TypeError):
            ZephraAICredentials("https://ml.example")
        creds = ZephraAICredentials(url="https://ml.example", api_key="top-secret", password="pw")
        assert "top-secret" not in repr(creds) and "pw" not in repr(creds)

    def test_model_specs(self):
        manager = fm_manager.FoundationModelsManager(
            ZephraAIAPIClient(ZephraAICredentials(url="https://ml.example", api_key="k")))
        spec = manager.get_model_specs(model_id=OFFERED[0])
        assert spec["model_id"] == OFFERED[0]
        assert manager.get_model_specs(model_id="nope") is None
        everything = manager.get_model_specs(get_all=True)
        assert [s["model_id"] for s in everything["resources"]] == OFFERED
        assert [s["model_id"] for s in manager.get_model_specs(limit=2)["resources"]] == OFFERED[:2]
        everything["resources"][0]["model_id"] = "changed"
        spec["model_id"] = "changed"
        assert [s["model_id"] for s in manager.get_model_specs(get_all=True)["resources"]] == OFFERED
        with pytest.raises(TypeError):
            fm_manager.FoundationModelsManager(object())
