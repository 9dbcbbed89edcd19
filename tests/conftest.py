"""Hypothesis profiles: "ci" (the default) for `make test`, "long" for `make fuzz`.

Select one with the environment variable DREM_HYPOTHESIS_PROFILE.

Tests marked `measures_memory` expect freed memory to leave the process; under
AddressSanitizer (`make sanitize-python` sets DREM_SANITIZED=1), whose
quarantine holds freed memory back, they are skipped.
"""

import os

import pytest
from hypothesis import HealthCheck, settings

SANITIZED = os.environ.get("DREM_SANITIZED") == "1"


def pytest_configure(config):
    config.addinivalue_line("markers", "measures_memory: expects freed memory to leave the process")
    config.addinivalue_line("markers", "browser: opens the report in headless Chromium "
                                       "(make test-browser)")


def pytest_collection_modifyitems(config, items):
    if SANITIZED:
        skip = pytest.mark.skip(reason="AddressSanitizer holds freed memory back")
        for item in items:
            if "measures_memory" in item.keywords:
                item.add_marker(skip)

# No deadline: the machine is shared, and a slow example is not a fault.
settings.register_profile(
    "ci", max_examples=200, deadline=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile(
    "long", max_examples=5000, deadline=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.load_profile(os.environ.get("DREM_HYPOTHESIS_PROFILE", "ci"))
