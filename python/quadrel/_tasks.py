# SPDX-License-Identifier: BSD-3-Clause
"""The task a Dask worker runs for one file of a batch. A module of its own, so that workers import it by
name instead of receiving the code of ``python3 -m quadrel.batch``'s main module."""

from __future__ import annotations

from . import _quadrel

Outcome = tuple[bool, bytes, str, str, str, str]


def measure(options: dict[str, list[str]], table_format: str, with_file: bool, verbose: bool, shown: str,
            path: str) -> Outcome:
    """One file's block of the feature table as quadrel-cli writes it: (ok, block, error, notes, header,
    length_unit), the last two with ``--header units`` only. The worker reads the file itself; a file that
    cannot be analysed is an outcome, not an exception."""
    return _quadrel.table_block(options, table_format, with_file, verbose, shown, path)


def measure_many(options: dict[str, list[str]], table_format: str, with_file: bool, verbose: bool,
                 items: list[tuple[str, str]]) -> list[Outcome]:
    """The outcomes of several files, in order: `items` are (shown, path) pairs. Batching a few files per
    task keeps the scheduler's share of the work small next to the analysis."""
    return [_quadrel.table_block(options, table_format, with_file, verbose, shown, path) for shown, path in items]
