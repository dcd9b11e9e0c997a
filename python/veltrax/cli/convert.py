"""``veltrax convert``: pool .h5sam acquisitions into one .h5samd dataset."""
from __future__ import annotations

import argparse
import os
import sys
from typing import Any

import _veltrax

from veltrax.cli._common import (Parser, UserError, checked_input, expand_inputs, mb, number, plural, require)


def supervision(args: argparse.Namespace, inputs: list[str], labelled: list[bool]) -> bool | None:
    """The conversion's ``unsupervised`` argument. Labelled and unlabelled inputs together make
    an unsupervised dataset, whose labels are dropped: said on standard error unless
    ``--unsupervised`` asked for it, refused with ``--supervised``."""
    bare = [p for p, is_labelled in zip(inputs, labelled) if not is_labelled]
    if args.supervised:
        if bare:
            raise UserError(f"--supervised, but {plural(len(bare), 'input')} {'has' if len(bare) == 1 else 'have'} "
                            f"no labels: {', '.join(bare)}")
        return False
    if args.unsupervised:
        return True
    if bare and len(bare) < len(inputs):
        print(f"veltrax: note: labels dropped: {', '.join(bare)} {'has' if len(bare) == 1 else 'have'} no labels, "
              "so the dataset is unsupervised (--supervised refuses such inputs, --unsupervised takes this "
              "without a note)", file=sys.stderr)
    return None


def run(args: argparse.Namespace) -> int:
    import veltrax

    inputs = [checked_input(p, (".h5sam",)) for p in expand_inputs(args.inputs, ".h5sam")]
    if not args.output.lower().endswith(".h5samd") or not os.path.basename(args.output)[:-len(".h5samd")]:
        raise UserError(f"the output must end with .h5samd: {args.output!r}")
    if args.workers is not None and args.workers < 1:
        raise UserError(f"--workers must be at least 1, got {args.workers}")
    # Metadata only: the size of the result and the labels.
    rows = rowlen = 0
    labelled: list[bool] = []
    for p in inputs:
        with _veltrax.io.open_h5sam(p) as f:
            n, length = f.data.shape
            rows += n
            rowlen = max(rowlen, length)
            labelled.append(bool(f.samlabels.is_labeled()))
    unsupervised = supervision(args, inputs, labelled)
    work = f"converting {plural(len(inputs), 'file')}"
    if args.workers is None:
        with veltrax.progress(args.progress, label=work, unit="A-scans", total=rows):
            _veltrax.io.convert_h5sam_to_h5samd(inputs, args.output, float(args.pad_value), unsupervised)
    else:
        convert_on_workers(inputs, args, unsupervised, work, rows)
    print(f"converted {plural(len(inputs), 'file')} ({rows} A-scans, rows of {rowlen} samples) into {args.output} "
          f"({mb(os.path.getsize(args.output))})")
    return 0


def convert_on_workers(inputs: list[str], args: argparse.Namespace, unsupervised: bool | None, work: str,
                       rows: int) -> None:
    import veltrax

    distributed = require("distributed", "dask", "--workers", "dask.distributed")
    require("h5py", "dask", "--workers")
    vdask = require("veltrax.dask", "dask", "--workers", "dask.distributed")
    # An interrupted run ends without closing the cluster; the resource tracker then frees the
    # workers' semaphores itself, and need not warn about them after our last line.
    sys.warnoptions.append("ignore:resource_tracker:UserWarning")
    cluster = client = None
    try:
        cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                           dashboard_address=None)
        client = distributed.Client(cluster)
        with veltrax.progress(args.progress, label=work, unit="A-scans", total=rows) as bar:
            vdask.convert(inputs, args.output, client=client, pad_value=float(args.pad_value),
                          unsupervised=unsupervised, progress=bar)
    except KeyboardInterrupt:
        # Closing the cluster waits seconds for the workers: the process ends instead, and the
        # workers go with it (they exit when their parent does). The output was cleaned up.
        args.abandoned_cluster = True
        raise
    finally:
        if not getattr(args, "abandoned_cluster", False):
            for part in (client, cluster):
                if part is not None:
                    part.close()


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    p: Parser = subparsers.add_parser(
        "convert", help="pool .h5sam files into one .h5samd dataset",
        description="Convert .h5sam acquisitions (files, or folders of them) into one .h5samd dataset of float32 "
                    "rows padded to the longest A-scan, with a progress bar on a terminal. Labelled and "
                    "unlabelled inputs together give an unsupervised dataset without labels (with a note); "
                    "--supervised refuses them instead.")
    p.add_argument("inputs", nargs="+", metavar="IN", help=".h5sam file, or a folder of them")
    p.add_argument("-o", "--output", required=True, metavar="OUT.h5samd", help="dataset to write")
    p.add_argument("--pad-value", type=number, default=0.0, help="value padding shorter A-scans (default 0)")
    p.add_argument("--workers", type=int, metavar="N",
                   help="convert on N local Dask worker processes (needs veltrax[dask])")
    sup = p.add_mutually_exclusive_group()
    sup.add_argument("--supervised", action="store_true", help="refuse inputs without labels")
    sup.add_argument("--unsupervised", action="store_true",
                     help="make a dataset without labels, even when every input has them")
    bar = p.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None,
                     help="always show the progress bar (default: only on a terminal)")
    bar.add_argument("--no-progress", dest="progress", action="store_false", help="never show it")
    p.set_defaults(func=run)
    return p
