"""python3 -m corvane report RUN_FOLDER [--cube CUBE] [-o REPORT.HTML] [--evaluation EVAL.json | --labels LABELS]
python3 -m corvane evaluate CUBE RUN_FOLDER... [options]"""

import argparse
import os
import sys
import warnings


def _prog():
    # pip installs the same main as the command corvane.
    return "corvane" if os.path.basename(sys.argv[0]) == "corvane" else "python3 -m corvane"


def _parser():
    parser = argparse.ArgumentParser(
        prog=_prog(),
        description="Corvane's band selection runs, from the command line.",
        epilog="The manual page corvane-python(1) tells more.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    report = commands.add_parser(
        "report",
        help="write the HTML page of a run folder",
        description=(
            "Write one self-contained HTML page of a run folder (corvane-cube select or "
            "Selection.save wrote it): the run record, the figures of the lowest level reached, "
            "the chosen bands of every level and what each of them stands for."
        ),
    )
    report.add_argument("run_folder", metavar="RUN_FOLDER", help="the run folder")
    report.add_argument(
        "--cube",
        metavar="CUBE",
        help="the cube of the run (an ENVI .hdr or data file, or anything GDAL opens), "
        "for images of the chosen bands and for --labels; named on the page when the record names none",
    )
    report.add_argument(
        "-o", "--output", metavar="REPORT.HTML", help="the page to write (default RUN_FOLDER/report.html)"
    )
    report.add_argument(
        "--evaluation",
        metavar="EVAL.json",
        help="an evaluation of the run (python3 -m corvane evaluate --json): its table and curves",
    )
    report.add_argument(
        "--labels",
        metavar="LABELS",
        help="a class map (0 = unlabelled) to evaluate the run on here, on the cube of --cube or else "
        "the one the run record names",
    )
    from ._evaluate_cli import _ks, _names, _positive
    from .evaluation import CLASSIFIERS

    report.add_argument(
        "--k", type=_ks, metavar="K,K,...", help="with --labels: the numbers of bands to evaluate (default: every level)"
    )
    report.add_argument(
        "--classifiers",
        type=_names(CLASSIFIERS),
        metavar=",".join(CLASSIFIERS),
        help="with --labels: the classifiers to train (default: all)",
    )
    report.add_argument(
        "--workers", type=_positive, help="with --labels: processes for the classifier fits (default: every core)"
    )
    report.add_argument("--quiet", action="store_true", help="with --labels: no progress on standard error")
    # Parsed by its own module; listed here for the usage.
    commands.add_parser(
        "evaluate", help="score selections against baselines (python3 -m corvane evaluate --help)"
    )
    return parser


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] == "evaluate":
        from ._evaluate_cli import main as evaluate_main

        return evaluate_main(argv[1:])
    args = _parser().parse_args(argv)
    try:
        # Never a window: the figures only go into the page.
        import matplotlib

        matplotlib.use("Agg")
        from .report import write_report

        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            path = write_report(
                args.run_folder,
                args.output,
                cube=args.cube,
                evaluation=args.evaluation,
                labels=args.labels,
                k=args.k,
                classifiers=args.classifiers,
                workers=args.workers,
                progress=not args.quiet,
            )
        for w in seen:
            print(f"corvane report: warning: {w.message}", file=sys.stderr)
    except KeyboardInterrupt:
        print("corvane report: interrupted; nothing written", file=sys.stderr)
        return 130
    except Exception as e:  # one line for the user, whatever went wrong
        message = " ".join(str(e).split()) or type(e).__name__
        print(f"corvane report: error: {message}", file=sys.stderr)
        return 1
    print(f"corvane report: written to {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
