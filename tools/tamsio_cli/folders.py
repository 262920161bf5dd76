"""Output folders a command makes when they are missing, and takes back when it fails, so a failed
command leaves nothing behind."""
from tamsio_cli.errors import CliError


def make_folder(folder, label=None):
    """Creates `folder` and any missing parents; the folders it created, deepest first. A failure
    is a CliError that begins with `label` (by default "--out FOLDER")."""
    label = f"--out {folder}" if label is None else label
    made = []
    at = folder
    while not at.exists() and at != at.parent:
        made.append(at)
        at = at.parent
    if folder.exists() and not folder.is_dir():
        raise CliError(f"{label}: not a folder")
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        remove_folders(made)
        raise CliError(f"{label}: {e.strerror or e}") from None
    return made


def remove_folders(folders):
    """Removes the folders a failed command created (deepest first), when they are still empty."""
    for folder in folders:
        try:
            folder.rmdir()
        except OSError:
            break
