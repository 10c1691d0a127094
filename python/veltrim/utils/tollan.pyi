"""Service endpoints of every deployment (compiled module)."""

from pydantic import BaseModel as BaseModel

from veltrim.entities.enums import Region as Region

class ZpUrls(BaseModel):
    iam_url: str
    zpg_url: str
    lumo_url: str
    nexa_url: str
    region: str

ZEPHRA_REGION_URLS: dict[str, ZpUrls]
KESTRUM_TOLLAN: dict[str, ZpUrls]
