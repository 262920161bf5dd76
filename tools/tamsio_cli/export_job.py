"""The export of one data log file as `tamsio export` runs it, in this process or on a Dask worker:
the frames --from, --to, --every, --first and --last choose, written by tamsio_api.export.Export
under their part names, for the command to commit once every file has succeeded."""
from pathlib import Path

from tamsio_api.errors import DataLogError
from tamsio_api.export import Export
from tamsio_cli import selection
from tamsio_cli.errors import CliError


def wanted(args, frame):
    """Whether --first and --last take the frame."""
    first, last = args.first, args.last
    return (first is None or frame.frame_index >= first) and (last is None or frame.frame_index <= last)


def empty_selection(args, indices):
    """Why no frame was exported: the selection and the frame indices the file (or the frames --from,
    --to and --every chose) has."""
    where = f"the frames {selection.describe(args)} select" if selection.given(args) else "the file"
    if not indices:
        return "the file holds no readable frames" if where == "the file" else f"{where} hold no readable frame"
    first = "" if args.first is None else f"--first {args.first}"
    last = "" if args.last is None else f"--last {args.last}"
    chosen = " and ".join(t for t in (first, last) if t)
    return f"no frame matches {chosen} ({where} {'has' if where == 'the file' else 'have'} frame indices " \
           f"{min(indices)} to {max(indices)})"


def export_file(args, recording, out_dir, on_frame=None):
    """Writes the outputs of one recording (a tamsio_api.recording.Recording) under their part names:
    its Export, not yet committed. `on_frame` is called after each frame read. A failure aborts the
    Export and names the file."""
    path = recording.path
    chosen = selection.positions(args, recording)
    job = Export(out_dir, Path(path).stem, args.format, per_frame=args.per_frame, valid_only=not args.all,
                 force=args.force, source=path)
    versions = recording.index.records["message_version"]
    indices = []  # of every readable frame, for the message of an empty selection
    try:
        job.open()
        for record, frame in recording.records(positions=chosen):
            if on_frame is not None:
                on_frame()
            indices.append(frame.frame_index)
            if wanted(args, frame):
                job.add(frame, recording.index.version_text(int(versions[record])))
        if job.frames == 0:
            raise CliError(f"{path}: nothing exported: {empty_selection(args, indices)}")
    except CliError:  # the library's errors name their file already
        job.abort()
        raise
    except OSError as e:  # reading the input
        job.abort()
        raise DataLogError(f"{path}: {e.strerror or e}") from None
    except BaseException:
        job.abort()
        raise
    return job
