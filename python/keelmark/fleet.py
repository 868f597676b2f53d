"""Evaluating many recordings, or many configurations, on a Dask cluster.

    import keelmark.fleet as fleet
    with fleet.connect(workers=4) as client:          # a LocalCluster
        scores = fleet.evaluate_folder("recordings/", client=client)
    # or fleet.connect("tcp://scheduler:8786") for a running cluster

Each task replays one recording with one configuration (keelmark.broad)
on a worker, so the workers need this package and the recordings at the
same paths (a shared file system). Without a client the same tasks run
here, one after the other; the results are the same either way.
"""
import hashlib
import os
from typing import Dict, List, Optional, Sequence, Tuple

from . import Message, configuration_bytes
from . import broad

__all__ = ["Task", "connect", "evaluate", "evaluate_folder", "evaluate_summaries",
           "find_recordings", "native_digest", "run_summary", "run_task"]

# (recording folder, configuration bytes or None, preset name)
Task = Tuple[str, Optional[bytes], str]


def find_recordings(folder: str) -> List[str]:
    """The recording folders directly under `folder` (those with
    sensors.log, truth.csv and meta.json), in name order."""
    found = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if all(os.path.isfile(os.path.join(path, f))
               for f in ("sensors.log", "truth.csv", "meta.json")):
            found.append(path)
    return found


def connect(address: Optional[str] = None, workers: Optional[int] = None):
    """A distributed Client: of the scheduler at `address`, or of a new
    LocalCluster with `workers` single-threaded worker processes (default:
    one per core). Closing the client also closes a cluster it made."""
    from distributed import Client
    if address is not None:
        return Client(address)
    return Client(n_workers=workers, threads_per_worker=1, processes=True,
                  dashboard_address=None)


def run_task(task: Task) -> broad.Score:
    """Scores one recording with one configuration (run on a worker)."""
    path, config, preset = task
    return broad.evaluate(path, preset=preset, config=config)


def run_summary(task: Task) -> dict:
    """The figures of run_task as keelmark-replay's summary prints them, or
    {"error": reason} for a recording that cannot be read or gives no pose
    (where keelmark-replay fails)."""
    try:
        score = run_task(task)
    except (OSError, ValueError) as e:
        return {"error": "%s: %s" % (task[0], e)}
    if score.poses == 0:
        return {"error": "%s: no pose was published" % task[0]}
    return score.summary()


def _run(function, tasks: Sequence[Task], client) -> list:
    tasks = [(path, None if config is None else bytes(config), preset)
             for path, config, preset in tasks]
    if client is None:
        return [function(t) for t in tasks]
    return client.gather(client.map(function, tasks, pure=False))


def evaluate(tasks: Sequence[Task], client=None) -> List[broad.Score]:
    """Scores for `tasks`, in their order: on the client's workers, or here
    one after the other without a client."""
    return _run(run_task, tasks, client)


def evaluate_summaries(tasks: Sequence[Task], client=None) -> List[dict]:
    """run_summary for every task, in their order (see evaluate)."""
    return _run(run_summary, tasks, client)


def evaluate_folder(folder: str, preset: str = "nine-axis", config: Optional[Message] = None,
                    client=None) -> Dict[str, broad.Score]:
    """{recording name: Score} for every recording under `folder`."""
    data = None if config is None else configuration_bytes(config)
    paths = find_recordings(folder)
    scores = evaluate([(p, data, preset) for p in paths], client)
    return {os.path.basename(p): s for p, s in zip(paths, scores)}


def native_digest() -> str:
    """A digest of the native code that computes the figures (the extension
    module and libkeelmark), for keeping figures across runs."""
    from . import _keelmark
    folder = os.path.dirname(_keelmark.__file__)
    digest = hashlib.sha1()
    for name in sorted(os.listdir(folder)):
        if name.startswith("_keelmark") or name.startswith("libkeelmark"):
            with open(os.path.join(folder, name), "rb") as fh:
                digest.update(fh.read())
    return digest.hexdigest()
