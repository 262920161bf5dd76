"""`tamsio export --workers N [--scheduler ADDR]`: many files exported at once on Dask workers, a
local cluster of N processes or the workers of a running scheduler. Each file is one task that runs
the export of one process and leaves its outputs under their part names; the command renames them
all once every task has succeeded, and removes them all when one fails. Workers report the frames
they read as events, so that one progress bar counts the frames of every file."""
import contextlib
import logging
import uuid
import warnings
from pathlib import Path

from tamsio_api.errors import MissingLibrary
from tamsio_api.recording import CutShortWarning, Recording
from tamsio_cli import errors
from tamsio_cli.errors import CliError
from tamsio_cli.export_job import export_file

# A bound on --workers: local processes on one machine.
MAX_WORKERS = 256
# Seconds to reach a running scheduler.
CONNECT_SECONDS = 10
# Frames a worker reads between two progress events.
FRAMES_PER_EVENT = 4


def require():
    """Imports dask and distributed, or raises MissingLibrary with how to get them."""
    try:
        import dask  # noqa: F401
        import distributed  # noqa: F401
    except ImportError:
        raise MissingLibrary("--workers needs the Python packages dask and distributed (pip install "
                             "'dask[dataframe]' distributed, or pip install 'tamsio_api[dataset]')") from None


def export_on_worker(args, path, out_dir, topic):
    """Runs on a worker: the export of the file `path` to `out_dir`, its outputs complete under
    their part names; the Export, for the command to rename them."""
    from distributed import get_worker

    worker = get_worker()
    errors.command = "export"
    # The command checked the file and warned of a cut tail already.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CutShortWarning)
        recording = Recording(path)
    unreported = 0

    def on_frame():
        nonlocal unreported
        unreported += 1
        if unreported == FRAMES_PER_EVENT:
            worker.log_event(topic, unreported)
            unreported = 0

    job = export_file(args, recording, Path(out_dir), on_frame)
    try:
        job.finish()
    except BaseException:
        job.abort()
        raise
    if unreported:
        worker.log_event(topic, unreported)
    return job


@contextlib.contextmanager
def dask_client(args):
    """A distributed Client: of the scheduler at --scheduler, or of a local cluster of --workers
    processes on 127.0.0.1 (tamsio_api.cluster.local_cluster, without log lines: a failed file is
    the command's one line), closed at the end."""
    from distributed import Client

    from tamsio_api.cluster import local_cluster

    if args.scheduler is not None:
        try:
            client = Client(args.scheduler, timeout=CONNECT_SECONDS)
        except (OSError, TimeoutError, ValueError) as e:
            raise CliError(f"--scheduler {args.scheduler}: {errors_text(e)}") from None
        with client:
            yield client
        return
    with contextlib.ExitStack() as stack:
        with errors.signals_deferred():
            cluster = stack.enter_context(local_cluster(args.workers, silence_logs=logging.CRITICAL))
            client = stack.enter_context(Client(cluster))
        yield client


def errors_text(e):
    return " ".join(str(e).splitlines()) or type(e).__name__


def export_files(args, recordings, out_dir, bar):
    """The Exports of `recordings` to the absolute folder `out_dir`, made on the workers, not yet
    committed; `bar` (or None) counts their frames."""
    jobs = []
    try:
        with dask_client(args) as client:
            submit(args, client, recordings, out_dir, bar, jobs)
    except BaseException:
        # Also when the cluster is interrupted while it closes: the files' outputs are not kept.
        for job in jobs:
            job.abort()
        raise
    return jobs


def submit(args, client, recordings, out_dir, bar, jobs):
    """Adds to `jobs` the Exports of `recordings` made by the workers of `client`, each as it is
    done; when one fails or the wait is interrupted, also those of the other tasks, once they end."""
    from distributed import wait

    topic = f"tamsio-export-{uuid.uuid4().hex}"
    if bar is not None:
        client.subscribe_topic(topic, lambda event: bar.update(event[1]))
    # Local workers share the command's folder; a cluster's are told absolute paths.
    where = str if args.scheduler is None else (lambda p: str(Path(p).absolute()))
    futures = [client.submit(export_on_worker, args, where(r.path), where(out_dir), topic, pure=False)
               for r in recordings]
    try:
        jobs.extend(future.result() for future in futures)
    except BaseException:
        # The other files' tasks end first (a task already running cannot be stopped, and one
        # cancelled could not be waited for); their Exports join `jobs`, whose outputs the caller removes.
        with contextlib.suppress(Exception):
            wait(futures)
        jobs.extend(future.result() for future in futures[len(jobs):] if future.status == "finished")
        raise
    finally:
        if bar is not None:
            client.unsubscribe_topic(topic)
