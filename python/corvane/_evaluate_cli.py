"""The evaluate command: python3 -m corvane evaluate CUBE RUN_FOLDER... [options]."""

import argparse
import sys

_PROG = "python3 -m corvane evaluate"


def _ks(text):
    try:
        values = [int(v) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of whole numbers: {text!r}") from None
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"want numbers of bands of 1 or more, as 5,10,20, not {text!r}")
    return values


def _train(text):
    try:
        value = int(text)
    except ValueError:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not 0 < value < 1:
            raise argparse.ArgumentTypeError(f"a fraction is between 0 and 1, not {text}")
        return value
    if value < 1:
        raise argparse.ArgumentTypeError(f"a count of training pixels is 1 or more, not {text}")
    return value


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"want 1 or more, not {text}")
    return value


def _names(allowed):
    def parse(text):
        values = [v.strip() for v in text.split(",") if v.strip()]
        bad = [v for v in values if v not in allowed]
        if bad:
            raise argparse.ArgumentTypeError(f"unknown {', '.join(bad)}: choose from {','.join(allowed)}")
        return values

    return parse


def _parser():
    from .evaluation import BASELINE_NAMES, BASELINES, CLASSIFIERS

    p = argparse.ArgumentParser(
        prog=_PROG,
        description="Score band selections against simple baselines: how well the chosen bands predict "
        "the others (least squares), and, given labels, how well classifiers do on them. Band indices "
        "in the table are 0-based.",
    )
    p.add_argument("cube", metavar="CUBE", help="the cube the runs were made on (any raster GDAL opens, or an ENVI .hdr)")
    p.add_argument("runs", metavar="RUN_FOLDER", nargs="*", help="run folders of corvane-cube select or Selection.save")
    p.add_argument("--labels", metavar="LABELS", help="class numbers of the pixels (0 = unlabelled), a raster GDAL opens")
    p.add_argument("--k", type=_ks, metavar="K,K,...", help="numbers of bands to score (default: the runs' levels)")
    out = p.add_mutually_exclusive_group()
    out.add_argument("--csv", metavar="OUT", help="write the table as CSV ('-': standard output)")
    out.add_argument("--json", metavar="OUT", help="write the table as JSON, with the per-band errors ('-': standard output)")
    p.add_argument("--plot", metavar="PNG", help="also draw the curve against k (accuracy with labels, else the error)")
    p.add_argument("--seed", type=int, default=0, help="seeds the splits, random draws and forests (default 0)")
    p.add_argument("--splits", type=_positive, default=5, help="stratified splits per classifier (default 5)")
    p.add_argument("--train", type=_train, default=0.1, metavar="FRACTION|COUNT",
                   help="training pixels per class: a fraction (0.1) or a count (50); default 0.1")  # fmt: skip
    p.add_argument("--draws", type=_positive, default=10, help="random k-subsets per k (default 10)")
    p.add_argument("--baselines", type=_names(BASELINE_NAMES), default=list(BASELINES), metavar=",".join(BASELINES),
                   help="baselines to score (default %(metavar)s); also the published methods "
                   "issc, efdpc, opbs, lp")  # fmt: skip
    p.add_argument("--classifiers", type=_names(CLASSIFIERS), default=list(CLASSIFIERS), metavar=",".join(CLASSIFIERS))
    p.add_argument("--nodata", type=float, help="samples of this value are not data (default: the cube's own no-data values)")
    p.add_argument("--n-jobs", type=int, help="passed to each random forest (-1: every core)")
    p.add_argument("--workers", type=_positive, help="processes for the classifier fits (default: every core)")
    p.add_argument("--quiet", action="store_true", help="no progress of the classifier fits on standard error")
    return p


def main(argv=None):
    """Run the command on `argv` (the words after 'evaluate'); returns the exit status.

    2 for a bad command line, 1 with a one-line message for a failure.
    """
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else 2
    if not args.runs and not args.k:
        parser.print_usage(sys.stderr)
        print(f"{_PROG}: error: give RUN_FOLDER or --k", file=sys.stderr)
        return 2
    try:
        from .evaluation import evaluate, plot_levels

        # By its path: each band's own no-data value, as corvane-cube select reads it.
        result = evaluate(
            args.cube,
            args.runs,
            labels=args.labels,
            k=args.k,
            nodata=args.nodata,
            baselines=args.baselines,
            draws=args.draws,
            classifiers=args.classifiers,
            splits=args.splits,
            train=args.train,
            seed=args.seed,
            n_jobs=args.n_jobs,
            workers=args.workers,
            progress=not args.quiet,
        )
        if args.csv:
            text = result.to_csv()
        elif args.json:
            text = result.to_json()
        else:
            text = result.format()
        target = args.csv or args.json
        if target and target != "-":
            with open(target, "w") as f:
                f.write(text)
        else:
            sys.stdout.write(text)
        if args.plot:
            classified = args.labels and args.classifiers
            fig = plot_levels(result, metric="oa" if classified else "nrmse",
                              classifier=args.classifiers[0] if classified else None)  # fmt: skip
            fig.savefig(args.plot, dpi=120)
    except (OSError, ValueError, TypeError, RuntimeError, ImportError) as e:
        print(f"corvane evaluate: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
