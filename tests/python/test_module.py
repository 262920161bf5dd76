import subprocess
import sys

import pytest


def test_second_logging_setup_raises_runtime_error():
    # Logging is process-wide; run in a fresh interpreter so other tests keep theirs.
    code = (
        "import tamsio_api\n"
        "tamsio_api.init_tamsio_logging()\n"
        "try:\n"
        "    tamsio_api.init_tamsio_logging()\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "Logging has already been initialized. Call init_logging() only once."


def test_logging_docstring_and_signature():
    import tamsio_api

    assert tamsio_api.init_tamsio_logging.__text_signature__ == "()"
    assert tamsio_api.init_tamsio_logging.__doc__.startswith("Initialize logging")
