"""The `tamsio` commands, one module each. Each module's register(subparsers)
adds its command (or commands) with its options and the function that runs it."""
