#!/usr/bin/env python3
"""Holds one layer's sources to the layer rule at build time.

  check_layer_includes.py --layer NAME --roots DIR --source-dir DIR
      [--include-dirs-file FILE] [--include-dir DIR ...] [--may-include PREFIX ...]
      [--stamp FILE] SOURCE...

A layer's sources include the headers of other folders by their prefix
("core/cpu.h"), through the include roots its library sees (cmake/
include_roots.cmake): ROOTS/<library>/<prefix>, one prefix each. The
compiler alone lets three things past those roots, and each is refused here:

  - a path that climbs ("../../host/experiment.h", or with ".." anywhere):
    it reaches any folder at all;
  - a prefix of the project that none of the layer's include roots holds
    (a layer above or beside it), in quotes or in angle brackets;
  - a quoted path with a folder in it that is found beside the including
    file rather than through the include roots ("fit/run_log.h" next to a
    folder fit/): the compiler looks beside the file first.

A plain name beside the file ("board.h" in board/) is the file's own folder
and stays allowed. Each refusal names the file, the line and the rule; on
none, the stamp is written, and the build goes on.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')


def project_prefixes(roots):
    """Every prefix an include root of the project provides."""
    prefixes = set()
    if os.path.isdir(roots):
        for library in os.listdir(roots):
            folder = os.path.join(roots, library)
            if os.path.isdir(folder):
                prefixes.update(os.listdir(folder))
    return prefixes


def read_include_dirs(args):
    dirs = list(args.include_dir)
    if args.include_dirs_file:
        with open(args.include_dirs_file, encoding="utf-8") as f:
            dirs += [line.strip() for line in f if line.strip()]
    return dirs


def allowed_prefixes(include_dirs, roots, extra):
    """The prefixes of the include roots among include_dirs, and extra."""
    allowed = set(extra)
    roots = os.path.realpath(roots)
    for folder in include_dirs:
        real = os.path.realpath(folder)
        if os.path.dirname(real) == roots and os.path.isdir(real):
            allowed.update(os.listdir(real))
    return allowed


def resolved(folder, path):
    candidate = os.path.join(folder, path)
    return os.path.realpath(candidate) if os.path.isfile(candidate) else None


class Checker:
    def __init__(self, layer, include_dirs, known, allowed, source_dir):
        self.layer = layer
        self.include_dirs = include_dirs
        self.known = known
        self.allowed = allowed
        self.source_dir = source_dir

    def allowed_text(self):
        names = "".join(p + "/, " for p in sorted(self.allowed))
        return f"{self.layer} may include {names}headers of its own folder by name, and system headers"

    def check_include(self, source, quote, path):
        """The rule the include breaks, or None."""
        parts = path.split("/")
        if path.startswith("/") or ".." in parts:
            return (f'"{path}" climbs out of its folder past the include roots; '
                    f"include a header of another layer by its prefix ({self.allowed_text()})")
        first = parts[0]
        if len(parts) > 1 and first in self.known and first not in self.allowed:
            return (f"{first}/ is not a layer below {self.layer}: {self.allowed_text()}")
        if quote == '"' and len(parts) > 1:
            beside = resolved(os.path.dirname(source), path)
            if beside is not None:
                through_roots = {resolved(d, path) for d in self.include_dirs}
                if beside not in through_roots:
                    where = os.path.relpath(beside, self.source_dir)
                    return (f'"{path}" is found only beside the file, as {where}, not through '
                            f"the include roots: include it by its layer's prefix ({self.allowed_text()})")
        return None

    def check_file(self, source):
        findings = []
        name = os.path.relpath(source, self.source_dir)
        with open(source, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, start=1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                rule = self.check_include(source, match.group(1), match.group(2))
                if rule:
                    findings.append(f"{name}:{number}: error: layer rule: {rule}")
        return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layer", required=True)
    parser.add_argument("--roots", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--include-dirs-file")
    parser.add_argument("--include-dir", action="append", default=[])
    parser.add_argument("--may-include", action="append", default=[])
    parser.add_argument("--stamp")
    parser.add_argument("sources", nargs="*")
    args = parser.parse_args()

    include_dirs = read_include_dirs(args)
    known = project_prefixes(args.roots) | set(args.may_include)
    checker = Checker(args.layer, include_dirs, known, allowed_prefixes(include_dirs, args.roots, args.may_include),
                      os.path.realpath(args.source_dir))
    findings = []
    for source in args.sources:
        findings += checker.check_file(os.path.realpath(source))
    if findings:
        print("\n".join(findings), file=sys.stderr)
        count = f"{len(findings)} include of {args.layer} breaks" if len(findings) == 1 else \
            f"{len(findings)} includes of {args.layer} break"
        print(f"{count} the layers' rule (README, \"How the code is laid out\"); fix them to build",
              file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write(f"{len(args.sources)} sources of {args.layer} checked\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
