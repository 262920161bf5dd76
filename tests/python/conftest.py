"""What the Python suites share: pytest reads this file before any test, and
tests import its helpers by name (``from conftest import wait_for``), as they
import the helper modules beside them."""
import time


def wait_for(condition, timeout=10.0):
    """Polls `condition` every millisecond until it holds or `timeout` seconds
    have passed; gives its last value. The tests' one bounded wait, instead of
    a fixed sleep."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return condition()
        time.sleep(0.001)
    return True
