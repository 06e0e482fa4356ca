#!/usr/bin/python3
"""Checks that only app creates and joins the controller's threads.

Every thread is started and joined from app's thread table (src/app/ThreadTable.cpp)
with the helpers of src/core/Threads.cpp; a subsystem asks for a thread with RunThread,
StopThread or StopThreadAndJoin. The check reads every file under src/ (comments and
literals left out) and fails when
 - a file that scripts/check-thread-starts.allow does not cover creates, joins or
   detaches a thread (std::thread, std::jthread, std::async, pthread_create,
   pthread_join and its variants, pthread_detach, .join(), .detach(), the helpers
   CreateThread, CreateThreadRR, JoinThread, JoinIfEnded, and app's own StartTableThread,
   JoinTableThreads, JoinRecordThreads, ServeThreadRequest);
 - an entry of the allow list covers no such file any more (the list shrinks with the
   code).
An entry is a path under src/ (a folder when it ends in "/") with its reason after "#".
It prints how many files and folders start or join threads.

Usage: check-thread-starts.py [--root DIR]
"""
import argparse
import collections
import os
import re
import sys

PATTERNS = [
    ("std::thread", re.compile(r"\bstd\s*::\s*thread\b(?!\s*::\s*(id|hardware_concurrency)\b)")),
    ("std::jthread", re.compile(r"\bstd\s*::\s*jthread\b")),
    ("std::async", re.compile(r"\bstd\s*::\s*async\b")),
    ("pthread_create", re.compile(r"\bpthread_create\b")),
    ("pthread join", re.compile(r"\bpthread_(try|timed)?join(_np)?\b")),
    ("pthread_detach", re.compile(r"\bpthread_detach\b")),
    ("thrd_create", re.compile(r"\bthrd_(create|join|detach)\b")),
    (".join()", re.compile(r"\.\s*join\s*\(\s*\)")),
    (".detach()", re.compile(r"\.\s*detach\s*\(\s*\)")),
    ("thread helper", re.compile(r"\b(CreateThread|CreateThreadRR|JoinThread|JoinIfEnded)\s*\(")),
    ("thread table", re.compile(r"\b(StartTableThread|JoinTableThreads|JoinRecordThreads|ServeThreadRequest)\s*\(")),
]
ALLOW_LINE = re.compile(r"^(\S+)\s+#\s*(\S.*)$")
SOURCE = (".cpp", ".cc", ".c", ".h", ".hpp")


def strip(text):
    """The text with comments, string and character literals blanked (lines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def measure(src):
    """{path under src/: [(line, what, text), ...]} for every file that starts or joins a thread."""
    found = collections.defaultdict(list)
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCE):
                continue
            path = os.path.join(dirpath, name)
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    raw = f.read()
            except OSError as e:
                print(f"check-thread-starts: cannot read {path}: {e}", file=sys.stderr)
                sys.exit(2)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            rawLines = raw.split("\n")
            for n, line in enumerate(strip(raw).split("\n"), 1):
                for what, pattern in PATTERNS:
                    if pattern.search(line):
                        found[rel].append((n, what, rawLines[n - 1].strip()))
                        break
    return found


def read_allow(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            m = ALLOW_LINE.match(line)
            if not m:
                print(f"{path}:{n}: not 'path  # reason': {line}", file=sys.stderr)
                sys.exit(2)
            entries.append(m.group(1))
    return entries


def covers(entry, rel):
    return rel.startswith(entry) if entry.endswith("/") else rel == entry


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    src = os.path.join(root, "src")
    allow = read_allow(os.path.join(root, "scripts", "check-thread-starts.allow"))
    found = measure(src)
    folders = sorted({rel.split("/")[0] for rel in found})
    print(f"check-thread-starts: {len(found)} files in {len(folders)} folders start or join threads "
          f"({', '.join(folders) or 'none'})")
    failed = False
    for rel in sorted(found):
        if any(covers(e, rel) for e in allow):
            continue
        failed = True
        for n, what, text in found[rel]:
            print(f"check-thread-starts: src/{rel}:{n}: {what} outside app: {text}")
    for e in allow:
        if not any(covers(e, rel) for rel in found):
            failed = True
            print(f"check-thread-starts: allow-list entry {e} matches nothing any more")
    if failed:
        print("check-thread-starts: FAILED (a subsystem asks app for a thread with RunThread, StopThread or "
              "StopThreadAndJoin, core/Threads.h; see docs/checks.md)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
