#!/usr/bin/python3
"""Judges the field accesses that check-fields-scan reports (see scripts/check-fields.sh).

Two rules over the shared record (Works and every record it holds):
 1. a field that product code reads must have a writer in product code that runs
    (not only its default member initialiser, the defaults and the settings reader
    named in the [settings] section, or the tests, which are not scanned);
 2. a field name may be defined in only one of the sub-records held once in the record.
Exceptions are the reviewed entries of scripts/check-fields.allow, each with a reason.

Usage: check-fields.py SCANNER BUILD_DIR SRC_DIR RESOURCE_DIR ALLOW_FILE JOBS
"""
import collections
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

SECTIONS = ("settings", "read-only", "duplicate", "mirror")


def read_allow(path):
    """Entries of each section as {name: reason}; exits on an entry without a reason."""
    allow = {s: {} for s in SECTIONS}
    section = None
    bad = []
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            m = re.fullmatch(r"\[([a-z-]+)\]", line)
            if m:
                if m.group(1) not in SECTIONS:
                    bad.append(f"{path}:{n}: unknown section [{m.group(1)}]")
                section = m.group(1)
                continue
            m = re.fullmatch(r"(\S+)\s+#\s*(\S.*)", line)
            if not m or section is None:
                bad.append(f"{path}:{n}: not 'name  # reason' under a [section]: {line}")
                continue
            allow[section][m.group(1)] = m.group(2)
    if bad:
        print("check-fields: bad entries in the allow-list:", file=sys.stderr)
        for b in bad:
            print("  " + b, file=sys.stderr)
        sys.exit(2)
    return allow


def product_units(build, src):
    """The translation units of the build that are product code (under src/)."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    units = set()
    for e in entries:
        path = os.path.realpath(os.path.join(e.get("directory", ""), e["file"]))
        if path.startswith(src + os.sep) and path.endswith(".cpp"):
            units.add(path)
    return sorted(units)


def scan(scanner, build, src, resource, units, jobs):
    """Runs the scanner over the units, jobs processes at once; returns its lines."""
    # Several units per process (one start-up each), small enough batches to balance.
    size = max(1, len(units) // (jobs * 3))
    batches = [units[i:i + size] for i in range(0, len(units), size)]

    def run(batch):
        p = subprocess.run([scanner, build, src, resource] + batch, capture_output=True, text=True)
        return p.returncode, p.stdout, p.stderr, batch

    lines = []
    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for rc, out, err, batch in pool.map(run, batches):
            if rc != 0:
                failed.append((batch, err))
            lines.extend(out.splitlines())
    if failed:
        for batch, err in failed:
            print("check-fields: the scan failed for " + " ".join(os.path.relpath(b, os.path.dirname(src)) for b in batch),
                  file=sys.stderr)
            print(err.strip()[-3000:], file=sys.stderr)
        sys.exit(2)
    return lines


def main():
    scanner, build, src, resource, allow_path, jobs = sys.argv[1:7]
    src = os.path.realpath(src)
    allow = read_allow(allow_path)
    settings = allow["settings"]
    units = product_units(build, src)
    if not units:
        print(f"check-fields: no product units under {src} in {build}/compile_commands.json", file=sys.stderr)
        sys.exit(2)
    lines = scan(scanner, build, src, resource, units, int(jobs))

    fields = {}  # name -> (declared at, instances, record, path, record type of the field or "-")
    reads = collections.defaultdict(set)  # field -> {(at, function)}
    writes = collections.defaultdict(set)
    seen_settings = set()
    calls = collections.defaultdict(set)  # call graph: function -> functions it uses
    unreached = collections.defaultdict(set)  # field -> {(at, function)} of writes nothing runs
    for line in lines:
        part = line.split("\t")
        if part[0] == "F" and len(part) == 7:
            fields.setdefault(part[1], tuple(part[2:7]))
        elif part[0] == "E" and len(part) == 3:
            calls[part[1]].add(part[2])
        elif part[0] == "A" and len(part) == 6:
            kind, field, at, fn, node = part[1:]
            # The record's own definition (lock annotations, default initialisers) and
            # the defaults and settings code neither read nor write at run time.
            if fn.startswith("<default>"):
                continue
            if fn in settings:
                if field in fields:
                    seen_settings.add(fn)
                continue
            if "R" in kind:
                reads[field].add((at, fn, node))
            if "W" in kind:
                writes[field].add((at, fn, "A" in kind, node))
    # A record assigned or copied over as a whole writes every member (and theirs).
    members = collections.defaultdict(list)
    for f, info in fields.items():
        members[info[2]].append(f)
    for f in [f for f in list(writes) if f in fields and fields[f][4] != "-"]:
        for at, fn, whole, node in list(writes[f]):
            if not whole:
                continue
            todo = [fields[f][4]]
            done = set()
            while todo:
                record = todo.pop()
                if record in done:
                    continue
                done.add(record)
                for m in members[record]:
                    writes[m].add((at, fn, True, node))
                    if fields[m][4] != "-":
                        todo.append(fields[m][4])
    if not fields:
        print("check-fields: the scan found no Works record (is src/core/Works.h included?)", file=sys.stderr)
        sys.exit(2)

    failed = False
    problems = []

    # A writer counts when the program runs it: its function is reached from Main (the
    # programs' entry into the product), from a namespace-scope initialiser or a default
    # member initialiser, through calls, function addresses and virtual overrides.
    reached = set()
    todo = ["Main", "<global>", "<default>"]
    while todo:
        n = todo.pop()
        if n not in reached:
            reached.add(n)
            todo.extend(calls.get(n, ()))
    if "Main" not in calls:
        print("check-fields: no function Main in the product units (the programs' entry)", file=sys.stderr)
        sys.exit(2)
    for f in list(writes):
        live = {w for w in writes[f] if w[3] in reached}
        if live != writes[f]:
            unreached[f] = {(w[0], w[1]) for w in writes[f] - live}
        writes[f] = live

    # Only fields of the shared record are judged (the scanner also reports other records
    # of ours), and only reads that run.
    reads = collections.defaultdict(set, {f: {(at, fn) for at, fn, node in v if node in reached}
                                          for f, v in reads.items() if f in fields})

    # Rule 1: read at run time, written by nothing that runs.
    readonly = sorted(f for f in fields if reads[f] and not writes[f])
    unlisted = [f for f in readonly if f not in allow["read-only"]]
    if unlisted:
        failed = True
        problems.append("fields that product code reads but that nothing in product code writes at run time\n"
                        "(only the default initialiser, the defaults/settings reader, the tests or code that\n"
                        "nothing from Main calls set them);\n"
                        "wire a writer, or, for a setting or a constant, list it with its reason in\n"
                        "scripts/check-fields.allow [read-only]:")
        for f in unlisted:
            problems.append(f"  {f}  (works->{fields[f][3]}, declared {fields[f][0]})")
            by_fn = collections.defaultdict(list)
            for at, fn in sorted(reads[f]):
                by_fn[fn.split("::", 1)[-1]].append(at)
            for fn, ats in sorted(by_fn.items()):
                more = f" (+{len(ats) - 3} more)" if len(ats) > 3 else ""
                problems.append(f"      read by {fn} at {', '.join(ats[:3])}{more}")
            for at, fn in sorted(unreached.get(f, ())):
                problems.append(f"      written by {fn.split('::', 1)[-1]} at {at}, which nothing from Main calls")

    # Rule 2: one name, one sub-record (among the records held once; rows such as
    # BandRow or TuneRecord repeat by nature). A [mirror] record keeps a copy of other
    # records' fields by design (the settings file's text of each setting).
    owners = collections.defaultdict(list)
    records = {info[2] for info in fields.values()}
    for f, (at, instances, record, path, _) in fields.items():
        if instances == "one" and record != "Works" and record not in allow["mirror"]:
            owners[f.rsplit("::", 1)[1]].append((record, at))
    dups = sorted(n for n, o in owners.items() if len(o) > 1)
    dup_unlisted = [n for n in dups if n not in allow["duplicate"]]
    if dup_unlisted:
        failed = True
        problems.append("field names defined in more than one sub-record (one state, one field: merge them,\n"
                        "or list the name with its reason in scripts/check-fields.allow [duplicate]):")
        for n in dup_unlisted:
            problems.append(f"  {n}: " + ", ".join(f"{r}::{n} ({at})" for r, at in sorted(owners[n])))

    # Entries that no longer match keep the list honest: they go.
    stale = [f"[read-only] {f}" for f in allow["read-only"] if f not in readonly]
    stale += [f"[duplicate] {n}" for n in allow["duplicate"] if n not in dups]
    stale += [f"[settings] {fn}" for fn in settings if fn not in seen_settings]
    stale += [f"[mirror] {r}" for r in allow["mirror"] if r not in records]
    if stale:
        failed = True
        problems.append("allow-list entries that match nothing any more (remove them):")
        problems += ["  " + s for s in stale]

    if failed:
        print("check-fields: " + "\n".join(problems))
        sys.exit(1)
    for f in readonly if os.environ.get("CHECK_FIELDS_VERBOSE") else []:
        print(f"check-fields: allowed read-only: {f}  # {allow['read-only'][f]}")
    for n in dups if os.environ.get("CHECK_FIELDS_VERBOSE") else []:
        print(f"check-fields: allowed shared name: {n}  # {allow['duplicate'][n]}")
    print(f"check-fields: {len(units)} product units, {len(fields)} fields of the shared record: "
          f"{len(readonly)} read without a run-time writer and {len(dups)} shared names, all on the allow-list")


if __name__ == "__main__":
    main()
