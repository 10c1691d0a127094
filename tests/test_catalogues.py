"""Endpoint catalogue (tollan) and platform allow-lists (pellis)."""

import importlib.machinery

import pytest
from pydantic import BaseModel, ValidationError

from veltrim.entities.enums import Region
from veltrim.tools.utils import pellis
from veltrim.utils import tollan

REGIONS = tollan.ZEPHRA_REGION_URLS
EXPECTED_KEYS = [
    Region.US_SOUTH.value, Region.AU_SYD.value, Region.CA_TOR.value, Region.EU_DE.value,
    Region.JP_TOK.value, Region.EU_GB.value, "kpqa", "kv1dev", "tarndev", "tarnqa",
    Region.AP_SOUTH.value, "govcloudpreprod", Region.US_GOV_EAST1.value,
]


@pytest.mark.parametrize("module", [tollan, pellis])
def test_modules_are_compiled_extensions(module):
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_zp_urls_is_a_plain_pydantic_model_with_required_text_fields():
    assert tollan.ZpUrls.__bases__ == (BaseModel,)
    assert list(tollan.ZpUrls.model_fields) == ["iam_url", "zpg_url", "lumo_url", "nexa_url", "region"]
    assert all(f.is_required() and f.annotation is str for f in tollan.ZpUrls.model_fields.values())
    with pytest.raises(ValidationError):
        tollan.ZpUrls(iam_url="https://a.example", zpg_url="https://b.example")
    assert tollan.Region is Region and tollan.BaseModel is BaseModel


def test_region_table_order_and_keys():
    assert list(REGIONS) == EXPECTED_KEYS
    for key, urls in REGIONS.items():
        assert isinstance(urls, tollan.ZpUrls)
        assert urls.region == key


def test_every_url_is_an_https_base_url():
    for urls in REGIONS.values():
        for field in ("iam_url", "zpg_url", "lumo_url", "nexa_url"):
            value = getattr(urls, field)
            assert value.startswith("https://") and value.endswith(".example"), value
            assert "/" not in value[len("https://"):], value


def test_shared_and_distinct_values():
    iam = [u.iam_url for u in REGIONS.values()]
    assert len(set(iam)) == 5
    public = REGIONS[Region.US_SOUTH.value].iam_url
    assert [k for k, u in REGIONS.items() if u.iam_url == public] == EXPECTED_KEYS[:7] + ["tarnqa"]
    assert REGIONS["kv1dev"].iam_url == REGIONS["tarndev"].iam_url != public
    own = [REGIONS[k].iam_url for k in (Region.AP_SOUTH.value, "govcloudpreprod", Region.US_GOV_EAST1.value)]
    assert len(set(own)) == 3 and not set(own) & (set(iam) - set(own))
    for field in ("zpg_url", "lumo_url", "nexa_url"):
        assert len({getattr(u, field) for u in REGIONS.values()}) == 13, field
    for key in ("govcloudpreprod", Region.US_GOV_EAST1.value):
        assert REGIONS[key].nexa_url != REGIONS[key].zpg_url


def test_governance_url_lookup_gives_the_very_same_object():
    assert len(tollan.KESTRUM_TOLLAN) == 13
    assert list(tollan.KESTRUM_TOLLAN) == [u.zpg_url for u in REGIONS.values()]
    for urls in REGIONS.values():
        assert tollan.KESTRUM_TOLLAN.get(urls.zpg_url) is urls


@pytest.mark.parametrize("transform", [
    lambda u: u + "/",
    lambda u: u.replace("https://", "http://"),
    lambda u: u.upper(),
    lambda u: u + "/ml/v1",
])
def test_governance_lookup_is_by_exact_text(transform):
    for urls in REGIONS.values():
        assert tollan.KESTRUM_TOLLAN.get(transform(urls.zpg_url)) is None


def test_platform_allow_lists():
    prod, non_prod, allowed = pellis.PROD_PLATFORM_URL, pellis.NON_PROD_PLATFORM_URL, pellis.ALLOWED_PLATFORM_URL
    prod_regions = [Region.AU_SYD, Region.CA_TOR, Region.EU_DE, Region.US_SOUTH, Region.JP_TOK, Region.EU_GB]
    assert prod == {REGIONS[r.value].nexa_url: REGIONS[r.value].iam_url for r in prod_regions}
    assert list(prod) == [REGIONS[r.value].nexa_url for r in prod_regions]
    public, test = REGIONS["kpqa"].iam_url, REGIONS["kv1dev"].iam_url
    assert list(non_prod.items())[:3] == [
        (REGIONS["kpqa"].nexa_url, public),
        (REGIONS["tarnqa"].nexa_url, public),
        (REGIONS["kv1dev"].nexa_url, test),
    ]
    fourth_key, fourth_iam = list(non_prod.items())[3]
    assert fourth_iam == test and fourth_key != REGIONS["tarndev"].nexa_url
    assert len(prod) == 6 and len(non_prod) == 4 and len(allowed) == 10
    assert list(allowed) == list(prod) + list(non_prod)
    assert allowed == {**prod, **non_prod}


def test_union_is_a_separate_dictionary():
    before = dict(pellis.PROD_PLATFORM_URL)
    pellis.ALLOWED_PLATFORM_URL["https://extra.example"] = "https://iam.example"
    try:
        assert pellis.PROD_PLATFORM_URL == before
        assert "https://extra.example" not in pellis.NON_PROD_PLATFORM_URL
    finally:
        del pellis.ALLOWED_PLATFORM_URL["https://extra.example"]


def test_which_data_platforms_are_allowed():
    excluded = {"tarndev", Region.AP_SOUTH.value, "govcloudpreprod", Region.US_GOV_EAST1.value}
    for key, urls in REGIONS.items():
        assert (urls.nexa_url in pellis.ALLOWED_PLATFORM_URL) == (key not in excluded), key
        assert urls.nexa_url + "/" not in pellis.ALLOWED_PLATFORM_URL
        assert urls.nexa_url + "/v2/catalog" not in pellis.ALLOWED_PLATFORM_URL
