"""How much work a list of symbols is, whether worker processes would pay
for it, and the chunks it is handed out in.

The worker processes take only the tables the kernels do not serve, each of
which costs more than this estimate says (the libraries compute it): the
estimate errs towards the calling process. Its figures are one
compute_strength call on the common table, measured on one core, a fixed
part and a part per row."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from tavrin_strength.universes.jobs import Job

CALL_SECONDS = 0.36e-3
ROW_SECONDS = 0.15e-6
# Starting the workers costs the caller little: it keeps computing while
# one process imports the libraries for all of them, only somewhat slower
# meanwhile. A call this big is most often a screen run again, and its
# later calls find them warm; a smaller one ends before they could help and
# leaves them be.
START_WORK_SECONDS = 0.05
# With warm workers, below this much work the round trips are not worth it.
POOL_WORK_SECONDS = 0.03
# A chunk is about this share of the work of one worker, so that the last
# chunks end close together, and lies between these bounds.
_CHUNKS_PER_WORKER = 4
_CHUNK_MIN_SECONDS = 0.005
_CHUNK_MAX_SECONDS = 0.25


def cost(symbols: int, rows: int) -> float:
    """The estimated single-core time of ``symbols`` symbols of ``rows`` rows
    in all."""
    return CALL_SECONDS * symbols + ROW_SECONDS * rows


def estimate(jobs: Sequence[Job]) -> float:
    return cost(len(jobs), sum(len(job.index) for job in jobs))


def chunk_seconds(work: float, workers: int) -> float:
    return min(_CHUNK_MAX_SECONDS, max(_CHUNK_MIN_SECONDS, work / (workers * _CHUNKS_PER_WORKER)))


def chunk_end(jobs: Sequence[Job], start: int, stop: int, seconds: float) -> int:
    """Where the chunk that begins at ``start`` ends (before ``stop``): at
    least one symbol, and symbols until they cost ``seconds``."""
    end, spent = start, 0.0
    while end < stop and (end == start or spent < seconds):
        spent += jobs[end].cost
        end += 1
    return end


def chunks(jobs: list[Job], seconds: float) -> list[list[Job]]:
    """Every symbol once, in order, in chunks of about ``seconds`` each."""
    out: list[list[Job]] = []
    start = 0
    while start < len(jobs):
        end = chunk_end(jobs, start, len(jobs), seconds)
        out.append(jobs[start:end])
        start = end
    return out
