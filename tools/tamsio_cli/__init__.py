"""The `tamsio` command."""
