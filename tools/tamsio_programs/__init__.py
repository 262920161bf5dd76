"""The kit's native programs, nimbar-sim and tamsio-pcap, as a wheel carries them.

They lie in this package's bin/ folder beside the shared libraries they load
(tamsio_api.libs/), so that a wheel works on a machine without Cap'n Proto or
libpcap. The `nimbar-sim` and `tamsio-pcap` commands that pip puts on PATH are
the entry points below: each becomes its program (same process, same signals)."""
import os
import sys
from pathlib import Path

BIN = Path(__file__).resolve().parent / "bin"


def program_path(name):
    """The path of the program `name` in this package, or None."""
    path = BIN / name
    return str(path) if path.is_file() and os.access(path, os.X_OK) else None


def _become(name):
    path = program_path(name)
    if path is None:
        sys.exit(f"{name}: the program is missing from {BIN}: reinstall the tamsio_api wheel")
    sys.stdout.flush()
    os.execv(path, [sys.argv[0], *sys.argv[1:]])


def nimbar_sim():
    _become("nimbar-sim")


def tamsio_pcap():
    _become("tamsio-pcap")
