"""Hypothesis profiles: "ci" (the default) for `make test`, "long" for `make fuzz`.

Select one with the environment variable DREM_HYPOTHESIS_PROFILE.
"""

import os

from hypothesis import HealthCheck, settings

# No deadline: the machine is shared, and a slow example is not a fault.
settings.register_profile(
    "ci", max_examples=200, deadline=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile(
    "long", max_examples=5000, deadline=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.load_profile(os.environ.get("DREM_HYPOTHESIS_PROFILE", "ci"))
