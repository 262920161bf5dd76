"""The `tamsio` command's entry point (main), where its outcomes become exit statuses.

Every failure of the input (a bad address, a missing or damaged file, an unknown
format) ends the command with one line on standard error naming what and where,
and exit status 2. Files appear under their final name only once complete.
"""
import os
import signal
import sys
import warnings

# Nothing but the standard library's core is imported before main() runs: the kit and the
# commands (NumPy, the extension module) take a moment to import, and main() holds a Ctrl+C back
# until they are in, then ends the command as a later one does, without a traceback.
from tamsio_cli import errors
from tamsio_cli.errors import one_line


def main(argv=None):
    before = None
    try:
        before = signal.signal(signal.SIGTERM, errors.terminate)
        with errors.signals_deferred():
            from tamsio_cli import arguments

            command_line = arguments.parser()
        return run(command_line, argv)
    except errors.Terminated:
        return 143
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:  # the reader went away (`tamsio info ... | head`)
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except OSError as e:  # a failure no command foresaw still ends on one line
        return failed(e)
    finally:
        if before is not None:
            signal.signal(signal.SIGTERM, before)


def run(command_line, argv):
    """Runs the command `argv` names. This is where the library meets the command line: its
    failures (tamsio_api.errors: a damaged file, an output that cannot be written, a missing
    library), like the command's own CliError, end the command on one line with status 2, and its
    warnings of a file cut short are the command's one-line warnings."""
    from tamsio_api.errors import CliError
    from tamsio_api.recording import CutShortWarning

    def show(message, category, filename, lineno, file=None, line=None):
        if issubclass(category, CutShortWarning):
            errors.warn(message)
        else:
            shown(message, category, filename, lineno, file, line)

    with warnings.catch_warnings():
        shown = warnings.showwarning
        warnings.showwarning = show
        warnings.simplefilter("always", CutShortWarning)
        try:
            args = command_line.parse_args(argv)
            errors.command = args.command
            return args.run(args)
        except CliError as e:
            return failed(e)


def failed(e):
    print(f"tamsio {errors.command}: {one_line(e)}", file=sys.stderr)
    return 2
