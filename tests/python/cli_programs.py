"""The installed programs that the command-line tests run, and one way to run `tamsio`."""
import shutil
import subprocess
import sys
from pathlib import Path

BIN = Path(sys.executable).parent
TAMSIO = [str(BIN / "tamsio")] if (BIN / "tamsio").exists() else [sys.executable, "-m", "tamsio_cli"]
SIM = str(BIN / "nimbar-sim") if (BIN / "nimbar-sim").exists() else shutil.which("nimbar-sim")


def run_tamsio(*args, timeout=60, check=False):
    """`tamsio ARGS...` to its end, its output captured; with `check`, it must succeed."""
    r = subprocess.run(TAMSIO + [str(a) for a in args], capture_output=True, text=True, timeout=timeout)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def end(process):
    """Ends a program started by a test: SIGTERM, then SIGKILL after 5 s."""
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
