# SPDX-License-Identifier: BSD-3-Clause
"""python3 -m quadrel.batch: the feature table of many files, analysed on Dask's distributed scheduler.

Each file is a task: a worker reads it, runs the analysis of ``quadrel-cli measure`` and sends back its
rows as the tool writes them, so the table is the tool's, byte for byte (with the File column), in input
order. By default the tasks run on a LocalCluster of this machine's cores; --scheduler tcp://HOST:PORT
runs them on a cluster started elsewhere (``dask scheduler`` and ``dask worker``), whose workers must see
the files under the same paths. A worker that dies has its tasks run again elsewhere.
"""

from __future__ import annotations

import argparse
import builtins
import errno
import importlib
import os
import stat
import sys
import tempfile
from collections.abc import Callable, Sequence
from typing import IO, Any, Optional

from . import _quadrel

# A file's outcome as a task returns it: (ok, block, error, notes, header, length_unit).
Outcome = tuple[bool, bytes, str, str, str, str]

PROG = "quadrel.batch"
# Options of the tool that make no sense here: timings would go to the workers' stderr.
_LEFT_OUT = {"timings"}


class UsageError(Exception):
    pass


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python3 -m quadrel.batch",
        description="Analyses every FILE as quadrel-cli measure does, each as a task on Dask's distributed "
        "scheduler, and writes one table in input order with a File column.",
        epilog="Without --scheduler the tasks run on a LocalCluster of this machine (-j workers). Files that "
        "cannot be analysed are reported on stderr as 'quadrel.batch: FILE: REASON' and the others are still "
        "written; the exit status is then 1. Usage errors exit with 2 before anything is written.")
    p.add_argument("files", nargs="*", metavar="FILE", help="pictures or .ddm documents")
    p.add_argument("--files-from", metavar="LIST", help="also analyse the files listed in LIST, one a line (- is standard input)")
    p.add_argument("-o", "--output", metavar="TABLE", help="write the table to TABLE (- or nothing: standard output); "
                   "TABLE is replaced only when the batch finished")
    p.add_argument("--output-dir", metavar="DIR", help="write one table per input into DIR (cells.png gives cells.png.csv)")
    p.add_argument("--skip-done", action="store_true", help="with --output-dir: skip inputs whose table is there (resume)")
    p.add_argument("--format", choices=["csv", "tsv", "json"], help="the table format (default csv)")
    p.add_argument("--header", choices=["never", "always", "auto", "units"],
                   help="the line of column names (default auto); units: auto with each feature's unit in its name")
    p.add_argument("--scheduler", metavar="tcp://HOST:PORT", help="the scheduler of a running Dask cluster")
    p.add_argument("-j", "--jobs", type=int, metavar="N",
                   help="worker processes of the local cluster (default: the number of cores)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress line on the terminal")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="print per file the calibration, the threshold level and the cell count, and Dask's "
                   "own INFO lines")
    group = p.add_argument_group("analysis options (those of quadrel-cli measure)")
    for name, value_name, help_text, repeatable, short in _quadrel.analysis_options():
        if name in _LEFT_OUT:
            continue
        flags = ["--" + name] + (["-" + short] if short else [])
        dest = "analysis:" + name
        if not value_name:
            group.add_argument(*flags, dest=dest, action="store_true", help=help_text)
        else:
            group.add_argument(*flags, dest=dest, metavar=value_name, help=help_text,
                               action="append" if repeatable else "store")
    return p


def _analysis_options(args: argparse.Namespace) -> dict[str, list[str]]:
    options: dict[str, list[str]] = {}
    for dest, value in vars(args).items():
        if not dest.startswith("analysis:") or value in (None, False):
            continue
        name = dest[len("analysis:"):]
        options[name] = [""] if value is True else list(value) if isinstance(value, list) else [value]
    return options


def _check_option_files(options: dict[str, list[str]]) -> None:
    """Every task reads the files the options name: a missing one is the caller's mistake, found once before
    any work (as the tool does), not a failure of every file in turn."""
    for name in ("roi", "labels", "rule"):
        for path in options.get(name, []):
            try:
                fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            except OSError as e:
                raise UsageError(f"--{name} {path}: cannot open: {e.strerror}") from None
            try:
                mode = os.fstat(fd).st_mode
            finally:
                os.close(fd)
            if stat.S_ISDIR(mode):
                raise UsageError(f"--{name} {path}: cannot open: Is a directory")
            if not stat.S_ISREG(mode):
                raise UsageError(f"--{name} {path}: not a regular file")


def _read_list(path: str) -> list[str]:
    try:
        if path == "-":
            text = sys.stdin.read()
        else:
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                text = f.read()
    except OSError as e:
        raise RuntimeError(f"{path}: cannot {'open' if isinstance(e, FileNotFoundError) else 'read'}: {e.strerror}")
    return [line.rstrip("\r") for line in text.split("\n") if line.rstrip("\r")]


def _output_name(shown: str, table_format: str) -> str:
    return shown.rsplit("/", 1)[-1] + "." + table_format


class _Output:
    """The table file, written beside its final name and renamed over it only when the batch finished."""

    _file: IO[bytes]
    _temp: Optional[str]

    def __init__(self, path: Optional[str]) -> None:
        self._final = path
        if not path or path == "-":
            self._file = sys.stdout.buffer
            self._temp = None
            return
        folder, name = os.path.split(os.path.abspath(path))
        # The process id in the name tells a later run (of the tool too) whether the table is still written.
        fd, self._temp = tempfile.mkstemp(prefix=f".{name}.part-{os.getpid()}-", dir=folder)
        self._file = os.fdopen(fd, "wb")

    def write(self, data: bytes | str) -> None:
        if data:
            self._file.write(data if isinstance(data, bytes) else data.encode())

    @property
    def replaces_file(self) -> bool:
        """True for a file written beside its target and renamed over it; False for standard output."""
        return self._temp is not None

    def commit(self) -> None:
        self._file.flush()
        if self._temp:
            os.fsync(self._file.fileno())
            self._file.close()
            os.replace(self._temp, str(self._final))
            self._temp = None

    def discard(self) -> None:
        if self._temp:
            self._file.close()
            try:
                os.unlink(self._temp)
            except OSError:
                pass
            self._temp = None


class _Progress:
    def __init__(self, total: int, quiet: bool) -> None:
        self._total = total
        self._active = total > 1 and not quiet and sys.stderr.isatty()

    def show(self, done: int, name: str) -> None:
        if self._active:
            sys.stderr.write(f"\r\033[K[{done}/{self._total}] {name}")
            sys.stderr.flush()

    def clear(self) -> None:
        if self._active:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def _connect(args: argparse.Namespace) -> tuple[Any, Any]:
    """The client and, without --scheduler, the local cluster it owns."""
    # Dask's own modules carry no types: Any to a type checker.
    Client: Any = importlib.import_module("distributed").Client

    if args.scheduler:
        try:
            return Client(args.scheduler, timeout="30s"), None
        except (OSError, TimeoutError) as e:
            raise RuntimeError(f"cannot reach the scheduler {args.scheduler}: {e}") from None
    cluster = local_cluster(args.jobs)
    return Client(cluster), cluster


def local_cluster(jobs: Optional[int] = None) -> Any:
    """A LocalCluster of this machine as batches run on it: `jobs` workers (default: one per core), one
    task at a time each, each analysing on its share of the cores (as the tool's -j workers do, unless
    QUADREL_THREADS says otherwise), on loopback, without a dashboard, and without Dask's statistical
    profiler, which samples every worker's stack every 10 ms and took about 5 % of a batch's throughput."""
    dask: Any = importlib.import_module("dask")
    LocalCluster: Any = importlib.import_module("distributed").LocalCluster

    cores = len(os.sched_getaffinity(0))
    jobs = jobs or cores
    env = {} if "QUADREL_THREADS" in os.environ else {"QUADREL_THREADS": str(max(1, cores // jobs))}
    with dask.config.set({"distributed.worker.profile.enabled": False}):
        return LocalCluster(n_workers=jobs, threads_per_worker=1, processes=True, host="127.0.0.1",
                            dashboard_address=None, env=env)


def _quiet_dask() -> None:
    """Dask's own INFO lines (workers starting, stale folders purged, ...) only with -v: a batch reports its
    files. Its warnings and errors still show. Set before the scheduler and the workers start, so that the
    worker processes, which read Dask's configuration from the environment, keep quiet too."""
    import logging

    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "warning")
    logging.getLogger("distributed").setLevel(os.environ["DASK_LOGGING__DISTRIBUTED"].upper())


def _failure_text(error: BaseException) -> str:
    from distributed.scheduler import KilledWorker

    if isinstance(error, KilledWorker):
        return "the workers analysing it died, one after the other"
    return f"{type(error).__name__}: {error}"


class _TableRecord:
    """The record of an output folder that quadrel-cli keeps as well: which settings made each of its tables,
    so that skip_done skips only a table this very run would have written. A hidden file of lines
    "NAME<TAB>SETTINGS", only ever appended to; the last line of a name holds, an empty SETTINGS withdraws
    it, a line cut short is ignored."""

    def __init__(self, folder: str) -> None:
        self._path = os.path.join(folder, ".quadrel-cli-tables")
        self._settings: dict[str, str] = {}
        try:
            with builtins.open(self._path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return
        for line in text.split("\n")[:-1]:
            name, tab, made_with = line.partition("\t")
            if not tab:
                continue
            if made_with:
                self._settings[name] = made_with
            else:
                self._settings.pop(name, None)

    def settings_of(self, name: str) -> Optional[str]:
        return self._settings.get(name)

    def _append(self, name: str, made_with: str) -> None:
        # A name with a line break or a tab cannot be recorded: its table is made again each time.
        if "\n" in name or "\t" in name or "\n" in made_with:
            raise ValueError(name)
        fd = os.open(self._path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            line = (name + "\t" + made_with + "\n").encode()
            if os.write(fd, line) != len(line):
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), self._path)
        finally:
            os.close(fd)

    def made(self, name: str, made_with: str) -> None:
        try:
            self._append(name, made_with)
            self._settings[name] = made_with
        except (ValueError, OSError):
            pass  # without a record the table is made again next time

    def forget(self, name: str) -> None:
        # When even this line cannot be written, the table must not be replaced under a record that no
        # longer holds: the OSError fails the file.
        if name in self._settings:
            self._append(name, "")
            self._settings.pop(name, None)


def run(files: Sequence[tuple[str, str]], options: dict[str, list[str]], *, output: Optional[str] = None,
        output_dir: Optional[str] = None, skip_done: bool = False, table_format: str = "csv", header: str = "auto",
        client: Any, verbose: bool = False, progress: Optional[_Progress] = None,
        on_outcome: Optional[Callable[[int, bool], None]] = None) -> int:
    """Runs the batch on `client` and writes the table; returns the exit status (0, or 1 when a file
    failed). `files` are (shown, path) pairs; `on_outcome(index, ok)` is told of every file in input
    order."""
    as_completed: Any = importlib.import_module("distributed").as_completed

    from . import _tasks

    count = len(files)
    if header == "units":
        options = {**options, "header": ["units"]}  # each block then brings the header with its units
    columns, begin, head, separator, end = _quadrel.table_frame(options, table_format, True)
    targets = [os.path.join(output_dir, _output_name(shown, table_format)) for shown, _ in files] if output_dir else None
    skipped = set()
    record = _TableRecord(output_dir) if output_dir else None
    settings = _quadrel.table_settings({**options, "header": [header]}, table_format) if record else ""
    if targets and skip_done:
        assert record is not None
        for i, target in enumerate(targets):
            if not os.path.exists(target):
                continue
            made_with = record.settings_of(os.path.basename(target))
            if made_with == settings:
                skipped.add(i)
                if verbose:
                    sys.stderr.write(f"{PROG}: {files[i][0]}: skipped, {target} exists\n")
            else:
                why = ("was made by another command, options or columns" if made_with is not None
                       else "carries no record of the options that made it")
                sys.stderr.write(f"{PROG}: {files[i][0]}: {target} {why}: made again\n")
    progress = progress or _Progress(0, True)

    out = None if output_dir else _Output(output)
    status = 0
    header_written = any_block = False
    head_unit = ""  # the length unit the header names, with header="units"
    try:
        if out:
            out.write(begin)
            if header == "always":
                out.write(head)
                header_written = True
        # A window of tasks in flight keeps the outcomes waiting for an earlier file bounded.
        threads = sum(client.nthreads().values()) if hasattr(client, "nthreads") else 1
        window = max(64, 16 * threads)
        futures = {}
        waiting: dict[int, Optional[Outcome]] = {}
        completed = as_completed()
        next_submit = next_write = 0
        while next_write < count:
            while next_submit < count and next_submit - next_write < window:
                # A few files per task while many are left; one at a time towards the end, so that the
                # workers finish together.
                size = max(1, min(8, (count - next_submit) // (4 * max(1, threads))))
                chunk: list[int] = []
                while next_submit < count and len(chunk) < size:
                    i = next_submit
                    next_submit += 1
                    if i in skipped:
                        waiting[i] = None
                    else:
                        chunk.append(i)
                if not chunk:
                    continue
                items = [files[i] for i in chunk]
                f = client.submit(_tasks.measure_many, options, table_format, True, verbose, items,
                                  key=f"quadrel-measure-{chunk[0]}-{os.getpid()}-{id(files)}", pure=False)
                futures[f.key] = chunk
                completed.add(f)
            while next_write not in waiting:
                f = next(completed)
                chunk = futures.pop(f.key)
                try:
                    outcomes = f.result()
                except Exception as e:  # a task that could not run: its files fail, the batch goes on
                    outcomes = [(False, b"", _failure_text(e), "", "", "")] * len(chunk)
                for i, outcome in zip(chunk, outcomes):
                    waiting[i] = outcome
                f.release()
            outcome = waiting.pop(next_write)
            i = next_write
            next_write += 1
            progress.clear()
            if outcome is None:
                progress.show(next_write, files[i][0])
                continue
            ok, block, error, notes, own_head, length_unit = outcome
            if notes:
                sys.stderr.write(notes.replace("quadrel-cli: ", PROG + ": "))
            file_head = own_head if header == "units" and own_head else head
            if ok and out and header == "units" and header_written and length_unit != head_unit:
                # Its rows under this header would carry units they are not in.
                ok, error = False, (f"its lengths are in {length_unit}, the header's in {head_unit}: give "
                                    "--pixel-size or --unit px, or write one table per file with --output-dir")
            if ok and targets:
                assert record is not None
                name = os.path.basename(targets[i])
                try:
                    # Whatever the record says of the old table stops holding before the new one is there.
                    old = record.settings_of(name)
                    if old is not None and old != settings:
                        record.forget(name)
                    _quadrel.write_file_replacing(
                        targets[i], (begin + (file_head if header != "never" else "")).encode() + block + end.encode())
                    record.made(name, settings)
                except (RuntimeError, OSError) as e:
                    ok, error = False, str(e).split(": ", 1)[-1]
            elif ok:
                assert out is not None  # a table without --output-dir
                if header != "never" and not header_written:
                    out.write(file_head)
                    head_unit = length_unit
                    header_written = True
                if any_block:
                    out.write(separator)
                out.write(block)
                any_block = True
            for line in error.split("\n") if error else []:
                sys.stderr.write(f"{PROG}: {files[i][0]}: {line}\n")
            if not ok:
                status = 1
            if on_outcome:
                on_outcome(i, ok)
            progress.show(next_write, files[i][0])
        progress.clear()
        if out:
            out.write(end)
            # Without a single row (every file failed) an existing table is worth more than an empty one.
            if any_block or not out.replaces_file:
                out.commit()
            else:
                out.discard()
    except BaseException:
        if out:
            out.discard()
        raise
    return status


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    try:
        if args.output and args.output_dir:
            raise UsageError("--output and --output-dir exclude each other")
        if args.skip_done and not args.output_dir:
            raise UsageError("--skip-done needs --output-dir")
        if args.header and args.format == "json":
            raise UsageError("--header applies to csv and tsv, not json")
        if args.jobs is not None and not 1 <= args.jobs <= 1024:
            raise UsageError(f"--jobs takes a number of processes from 1 to 1024, not '{args.jobs}'")
        if args.jobs is not None and args.scheduler:
            raise UsageError("--jobs sizes the local cluster; a --scheduler brings its own workers")
        if not args.files and not args.files_from:
            raise UsageError("no input: give FILE... or --files-from LIST")
        options = _analysis_options(args)
        _check_option_files(options)
        # The tool's JSON blocks list the options that shape the table, these two among them.
        for name in ("format", "header"):
            if getattr(args, name):
                options[name] = [getattr(args, name)]
        args.format = args.format or "csv"
        _quadrel.table_frame(options, args.format, True)  # the tool's checks of its options
    except (UsageError, ValueError) as e:
        sys.stderr.write(f"{PROG}: {e}\n(see 'python3 -m quadrel.batch --help')\n")
        return 2
    try:
        names = list(args.files) + (_read_list(args.files_from) if args.files_from else [])
        if args.output_dir:
            seen: dict[str, str] = {}
            for name in names:
                target = _output_name(name, args.format)
                if target in seen:
                    sys.stderr.write(f"{PROG}: '{seen[target]}' and '{name}' would both write {target} in --output-dir\n")
                    return 2
                seen[target] = name
            if not os.path.isdir(args.output_dir):
                raise RuntimeError(f"{args.output_dir}: not a folder")
        # Workers open the files themselves, wherever they run: they get absolute paths.
        files = [(name, os.path.abspath(name)) for name in names]
        if not args.verbose:
            _quiet_dask()
        client, cluster = _connect(args)
    except RuntimeError as e:
        sys.stderr.write(f"{PROG}: {e}\n")
        return 1
    try:
        return run(files, options, output=args.output, output_dir=args.output_dir, skip_done=args.skip_done,
                   table_format=args.format, header=args.header or "auto", client=client, verbose=args.verbose,
                   progress=_Progress(len(files), args.quiet))
    except (OSError, RuntimeError) as e:
        sys.stderr.write(f"{PROG}: {e}\n")
        return 1
    finally:
        client.close()
        if cluster:
            cluster.close()


if __name__ == "__main__":
    sys.exit(main())
