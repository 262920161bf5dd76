"""tamsio: everyday jobs with a Nimbar sensor and its recordings, without writing a program.

Every failure of the input (a bad address, a missing or damaged file, an unknown
format) ends the command with one line on standard error naming what and where,
and exit status 2. Files appear under their final name only once complete.
"""
import os
import signal
import sys

# Nothing but the standard library's core is imported before main() runs: the kit and the
# commands (NumPy, the extension module) take a moment to import, and main() holds a Ctrl+C back
# until they are in, then ends the command as a later one does, without a traceback.
from tamsio_cli import errors
from tamsio_cli.errors import CliError, one_line


def main(argv=None):
    before = None
    try:
        before = signal.signal(signal.SIGTERM, errors.terminate)
        with errors.signals_deferred():
            from tamsio_cli import arguments

            command_line = arguments.parser()
        args = command_line.parse_args(argv)
        errors.command = args.command
        return args.run(args)
    except CliError as e:
        print(f"tamsio {errors.command}: {one_line(e)}", file=sys.stderr)
        return 2
    except errors.Terminated:
        return 143
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:  # the reader went away (`tamsio info ... | head`)
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except OSError as e:  # a failure no command foresaw still ends on one line
        print(f"tamsio {errors.command}: {one_line(e)}", file=sys.stderr)
        return 2
    finally:
        if before is not None:
            signal.signal(signal.SIGTERM, before)
