import sys

from tamsio_cli.cli import main

sys.exit(main())
