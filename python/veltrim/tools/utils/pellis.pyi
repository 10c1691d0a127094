"""Allow-lists of data-platform URLs with their identity-service URLs (compiled module)."""

PROD_PLATFORM_URL: dict[str, str]
NON_PROD_PLATFORM_URL: dict[str, str]
ALLOWED_PLATFORM_URL: dict[str, str]
