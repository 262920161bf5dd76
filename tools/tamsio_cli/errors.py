"""The one way a `tamsio` command fails."""


class CliError(Exception):
    """Ends the command with its text on one line and exit status 2."""
