"""A Dask cluster of local worker processes set up for reading recordings: what
tamsio_api.dataset's jobs and `tamsio export --workers` run on. Needs dask and distributed
(pip install 'tamsio_api[dataset]')."""
import os

__all__ = ["local_cluster"]

# The Dask settings of local_cluster()'s workers. Dask starts its workers with MALLOC_TRIM_THRESHOLD_
# set, and glibc then maps every allocation of 128 KiB or more afresh: each frame's points and
# columns fault in their pages again, which costs a worker about 15% of its time on frames of a
# megabyte. Nothing here needs memory handed back between frames, so the variable is left unset.
# Nor do the workers sample their own stacks every 10 ms for the dashboard's profile.
WORKER_CONFIG = {
    "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
    "distributed.worker.profile.enabled": False,
}


def local_cluster(n_workers=None, **options):
    """A distributed.LocalCluster for these jobs: `n_workers` worker processes (by default one per
    core) of one thread each, listening on 127.0.0.1 only, without a dashboard, and with glibc's
    own handling of freed memory (Dask's workers otherwise hand memory back to the system at
    once, and fault it in again for every frame). `options` go to LocalCluster as they are. Use
    it as LocalCluster is used: `with local_cluster(2) as cluster, Client(cluster): ...`. A
    worker still inherits MALLOC_TRIM_THRESHOLD_ if this process has it in its environment."""
    import dask
    from distributed import LocalCluster

    # Without a dashboard the scheduler still serves its health routes over HTTP: on any free port,
    # rather than the dashboard's 8787, so that two clusters on one machine do not meet there.
    settings = {"n_workers": n_workers or os.cpu_count() or 1, "threads_per_worker": 1, "processes": True,
                "host": "127.0.0.1", "dashboard_address": None,
                "scheduler_kwargs": {"dashboard": False, "dashboard_address": "127.0.0.1:0"}}
    settings.update(options)
    with dask.config.set(WORKER_CONFIG):
        return LocalCluster(**settings)
