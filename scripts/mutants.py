#!/usr/bin/env python3
"""Line mutants of C and C++ sources, for scripts/mutate.sh.

  mutants.py generate --root DIR --lines FILE [--universal] [--max N] [--seed S] > MUTANTS
      FILE holds "path<TAB>first<TAB>count" rows (the lines changed since a commit, as git
      diff -U0 reports them). Prints one JSON object a line: the mutant's id, path, line (from
      1), operator, the original line and the mutated one. With --universal the mutants of
      universalmutator's `mutate` command are taken as well (those on the listed lines).
      --max keeps a random sample of N of them, chosen by --seed (the same seed, the same
      sample).
  mutants.py apply --root DIR MUTANT_JSON
      Writes the mutated line into the file (the caller keeps the original and restores it).
  mutants.py diff MUTANT_JSON
      Prints the mutant as a one-line unified diff.
  mutants.py coverage --build DIR --sets FILE --paths FILE [--jobs J] > COVERAGE
      Runs once each test of the "include<TAB>exclude" ctest sets in FILE, from the coverage
      build DIR (compiled with --coverage), each with a gcov data directory of its own, and
      prints which tests execute which lines of the sources listed in --paths (one a line,
      from the source root) as JSON: {path: {"executable": [line...], "tests": {line: [name...]}}}.
  mutants.py numbers --build DIR > FILE
      The tests of build DIR as "number<TAB>name<TAB>programs" rows: the test programs of DIR
      its command names ("-": none but the libraries, the tool and the examples; "*": unknown).
  mutants.py select --coverage COVERAGE --numbers FILE MUTANT_JSON
      The tests that execute the mutant's line, as a list of test numbers of the build whose
      rows FILE holds ("0,0,0,N,N..." for ctest -I), and on a second line the programs they run
      ("*" when one is not the build's own); "none" when no test executes it; "all" when the
      coverage does not tell (a line with no code of its own, such as a declaration or a
      constant's definition, or a file it did not measure).

Each operator changes one place of one line, outside string and character literals and
comments; a line that would not change gives no mutant. The operators are the faults a
developer of this library makes: a flipped or loosened comparison, && for ||, a dropped !, a
constant off by one, a different returned value, a statement left out, one error number for
another, break for continue, a flag that forbids following links dropped, + for -.
"""

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

# Binary operators are spaced in this code base (clang-format), which tells a comparison from a
# template's angle brackets and a shift.
RELATIONAL = [
    (" == ", " != "),
    (" != ", " == "),
    (" < ", " <= "),
    (" <= ", " < "),
    (" > ", " >= "),
    (" >= ", " > "),
    (" < ", " > "),
    (" > ", " < "),
]
LOGICAL = [(" && ", " || "), (" || ", " && ")]
ARITHMETIC = [(" + ", " - "), (" - ", " + "), (" += ", " -= "), (" -= ", " += "), ("++", "--"),
              ("--", "++")]
# Error numbers a caller tells apart; each is swapped for one it is easily mistaken for.
ERRORS = {
    "EINTR": "EAGAIN", "EAGAIN": "EINTR", "EWOULDBLOCK": "EINTR", "EEXIST": "ENOENT",
    "ENOENT": "EEXIST", "EXDEV": "EPERM", "EPERM": "EACCES", "EACCES": "EPERM",
    "ENOTEMPTY": "EEXIST", "EINVAL": "ENOSYS", "ENOSYS": "EINVAL", "EMLINK": "EXDEV",
    "ELOOP": "ENOTDIR", "ENOTDIR": "ELOOP", "ENOSPC": "EIO", "EIO": "ENOSPC",
    "EOPNOTSUPP": "EINVAL", "ENOTSUP": "EINVAL", "EBADF": "EINVAL", "EISDIR": "ENOTDIR",
}
KEYWORD_SWAPS = {"break": "continue", "continue": "break", "true": "false", "false": "true"}
# Flags whose loss lets a call follow a link or lose a descriptor across exec.
DROPPED_FLAGS = re.compile(r"\s*\|\s*(O_NOFOLLOW|O_EXCL|O_DIRECTORY|O_CLOEXEC|O_NOCTTY)\b"
                           r"|\b(O_NOFOLLOW|O_EXCL|O_DIRECTORY)\s*\|\s*")
NOFOLLOW_ARG = re.compile(r"\bAT_SYMLINK_NOFOLLOW\b")
NUMBER = re.compile(r"(?<![\w.])(\d+)(?![\w.'])")
NOT = re.compile(r"(?<![\w)\]])!(?!=)")
RETURN = re.compile(r"^(\s*return\s+)(.+?)(;\s*)$")
DECLARATION = re.compile(
    r"^\s*(?:(?:const|constexpr|static|thread_local|auto|unsigned|signed|struct|enum)\s+)*"
    r"[A-Za-z_][\w:]*(?:<[^;]*>)?[\s*&]+[\s*&]*[A-Za-z_]\w*\s*(?:=|\{|\(|\[|;|,)")
STATEMENT_START = ("return", "case ", "default:", "using ", "typedef", "namespace", "#",
                   "template", "public:", "private:", "protected:", "}", "{", "else")


def code_mask(line):
    """A copy of `line` with string and character literals and any // comment blanked."""
    out = []
    i = 0
    quote = None
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                out.append("  ")
                i += 2
                continue
            out.append(" " if c != quote else c)
            if c == quote:
                quote = None
        elif c in "\"'":
            # 1'000 is a digit separator, not a character literal
            if c == "'" and i > 0 and line[i - 1].isalnum() and i + 1 < len(line) and line[i + 1].isalnum():
                out.append(c)
            else:
                quote = c
                out.append(c)
        elif line.startswith("//", i) or line.startswith("/*", i):
            out.append(" " * (len(line) - i))
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)[: len(line)].ljust(len(line))


def replace_at(line, start, end, text):
    return line[:start] + text + line[end:]


def mutate_line(line, prev):
    """(operator, mutated line) pairs for one source line; `prev` is the line before it."""
    stripped = line.strip()
    if not stripped or stripped.startswith(("#", "//", "/*", "*")):
        return []
    mask = code_mask(line)
    found = []

    def each(pattern_text):
        start = mask.find(pattern_text)
        while start >= 0:
            yield start
            start = mask.find(pattern_text, start + 1)

    for old, new in RELATIONAL:
        for at in each(old):
            found.append(("relational", replace_at(line, at, at + len(old), new)))
    for old, new in LOGICAL:
        for at in each(old):
            found.append(("logical", replace_at(line, at, at + len(old), new)))
    for old, new in ARITHMETIC:
        for at in each(old):
            found.append(("arithmetic", replace_at(line, at, at + len(old), new)))
    for m in NOT.finditer(mask):
        found.append(("negation", replace_at(line, m.start(), m.end(), "")))
    for m in NUMBER.finditer(mask):
        text = m.group(1)
        octal = len(text) > 1 and text.startswith("0")  # a mode such as 0777
        value = int(text, 8) if octal else int(text)
        choices = {value + 1, 0} | ({value - 1} if value > 0 else set())
        for choice in sorted(choices - {value}):
            written = "0" + format(choice, "o") if octal and choice else str(choice)
            found.append(("constant", replace_at(line, m.start(), m.end(), written)))
    for m in re.finditer(r"\b(E[A-Z]+)\b", mask):
        if m.group(1) in ERRORS:
            found.append(("error-number", replace_at(line, m.start(), m.end(), ERRORS[m.group(1)])))
    for m in re.finditer(r"\b(break|continue|true|false)\b", mask):
        found.append(("keyword", replace_at(line, m.start(), m.end(), KEYWORD_SWAPS[m.group(1)])))
    for m in DROPPED_FLAGS.finditer(mask):
        found.append(("flag", replace_at(line, m.start(), m.end(), "")))
    for m in NOFOLLOW_ARG.finditer(mask):
        found.append(("flag", replace_at(line, m.start(), m.end(), "0")))
    ret = RETURN.match(mask)
    if ret:
        value = line[ret.start(2):ret.end(2)]
        others = {"true": ["false"], "false": ["true"], "0": ["1", "-1"], "nullptr": []}
        if value in others:
            replacements = others[value]
        elif re.fullmatch(r"-?\d+", value):
            replacements = ["0"]
        elif re.fullmatch(r"E[A-Z]+", value):
            replacements = ["0"]
        elif value == "error" or value.endswith("error") or value == "errno":
            replacements = ["0"]
        else:
            replacements = []
        for r in replacements:
            found.append(("return", line[:ret.start(2)] + r + line[ret.end(2):]))
    # A whole statement left out: one line, ending in ';', not a declaration, after a line that
    # ends a statement or opens a block (so it is not the body of a braceless if).
    if (mask.rstrip().endswith(";") and not stripped.startswith(STATEMENT_START)
            and not DECLARATION.match(mask) and prev.rstrip().endswith((";", "{", "}"))
            and ("(" in mask or re.search(r"\w\s*(=|\+=|-=|\|=|&=)\s", mask)
                 or stripped.startswith(("++", "--")))):
        indent = line[: len(line) - len(line.lstrip())]
        found.append(("statement", indent + ";"))
    seen = set()
    unique = []
    for op, text in found:
        if text != line and text not in seen:
            seen.add(text)
            unique.append((op, text))
    return unique


def changed_lines(path):
    rows = {}
    with open(path, encoding="utf-8") as f:
        for row in f:
            name, first, count = row.rstrip("\n").split("\t")
            rows.setdefault(name, set()).update(range(int(first), int(first) + int(count)))
    return rows


def universal_mutants(root, name, lines):
    """The mutants universalmutator makes of `name`, kept to `lines`, as (line, text) pairs."""
    source = os.path.join(root, name)
    with open(source, encoding="utf-8") as f:
        original = f.read().split("\n")
    out = []
    with tempfile.TemporaryDirectory() as work:
        result = subprocess.run(["mutate", source, "--mutantDir", work, "--noCheck"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                cwd=work, check=False)
        if result.returncode != 0:
            print(f"mutate: universalmutator failed on {name}; its mutants are left out",
                  file=sys.stderr)
            return out
        for entry in sorted(os.listdir(work)):
            with open(os.path.join(work, entry), encoding="utf-8", errors="replace") as f:
                text = f.read().split("\n")
            if len(text) != len(original):
                continue  # only one-line changes are kept
            diffs = [i for i, (a, b) in enumerate(zip(original, text)) if a != b]
            if len(diffs) == 1 and diffs[0] + 1 in lines:
                out.append((diffs[0] + 1, text[diffs[0]]))
    return out


def generate(args):
    rows = changed_lines(args.lines)
    mutants = []
    for name in sorted(rows):
        with open(os.path.join(args.root, name), encoding="utf-8") as f:
            text = f.read().split("\n")
        seen = set()
        in_block_comment = False
        for number in sorted(rows[name]):
            if number > len(text):
                continue
            line = text[number - 1]
            # A line inside a /* */ comment is left alone (a rough test: the comment's own lines).
            if "/*" in line and "*/" not in line:
                in_block_comment = True
            if in_block_comment:
                if "*/" in line:
                    in_block_comment = False
                continue
            prev = text[number - 2] if number >= 2 else ""
            for op, mutated in mutate_line(line, prev):
                seen.add((number, mutated))
                mutants.append({"path": name, "line": number, "op": op, "original": line,
                                "mutated": mutated})
        if args.universal:
            for number, mutated in universal_mutants(args.root, name, rows[name]):
                if (number, mutated) not in seen:
                    seen.add((number, mutated))
                    mutants.append({"path": name, "line": number, "op": "universalmutator",
                                    "original": text[number - 1], "mutated": mutated})
    total = len(mutants)
    if args.max is not None and args.max < total:
        chosen = random.Random(args.seed).sample(range(total), args.max)
        mutants = [mutants[i] for i in sorted(chosen)]
    for i, m in enumerate(mutants, 1):
        m["id"] = i
        print(json.dumps(m))
    print(f"{total} mutants made, {len(mutants)} kept", file=sys.stderr)


def apply(args):
    m = json.loads(args.mutant)
    path = os.path.join(args.root, m["path"])
    with open(path, encoding="utf-8") as f:
        text = f.read().split("\n")
    if text[m["line"] - 1] != m["original"]:
        sys.exit(f"{m['path']}:{m['line']} is no longer the line the mutant was made of")
    text[m["line"] - 1] = m["mutated"]
    tmp = path + ".mutant-tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(text))
    shutil.copymode(path, tmp)
    os.replace(tmp, path)


def diff(args):
    m = json.loads(args.mutant)
    print(f"--- a/{m['path']}\n+++ b/{m['path']}\n@@ -{m['line']} +{m['line']} @@\n"
          f"-{m['original']}\n+{m['mutated']}")


def test_name(name):
    """A ctest name without the comment gtest_discover_tests appends ("  # GetParam() = ...")."""
    return name.split("  #", 1)[0]


def coverage(args):
    import concurrent.futures
    build = os.path.realpath(args.build)
    paths = [p.strip() for p in open(args.paths, encoding="utf-8") if p.strip()]
    tests = {}
    for row in open(args.sets, encoding="utf-8"):
        if not row.strip():
            continue
        include, exclude = row.rstrip("\n").split("\t")
        command = ["ctest", "--test-dir", build, "--show-only=json-v1", "-R", include]
        if exclude != "-":
            command += ["-E", exclude]
        listing = json.loads(subprocess.run(command, capture_output=True, check=True,
                                            text=True).stdout)
        for test in listing.get("tests", []):
            tests[test["name"]] = test
    # the notes files of the sources asked for, each object of each (a source may be compiled
    # into more than one target)
    notes = {p: [] for p in paths}
    for top, _, names in os.walk(build):
        for name in names:
            if not name.endswith(".gcno"):
                continue
            for p in paths:
                if os.path.join(top, name).endswith("/" + p + ".gcno"):
                    notes[p].append(os.path.join(top, name))
    runs = tempfile.mkdtemp(prefix="mutants-coverage-")
    os.chmod(runs, 0o755)  # a test's child that drops root writes its counts here too

    def run(item):
        number, (name, test) = item
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = dict(os.environ)
        for entry in props.get("ENVIRONMENT", []):
            key, value = entry.split("=", 1)
            env[key] = value
        prefix = os.path.join(runs, str(number))
        os.mkdir(prefix)
        os.chmod(prefix, 0o777)
        env["GCOV_PREFIX"] = prefix
        env["GCOV_PREFIX_STRIP"] = "0"
        try:
            subprocess.run(test["command"], cwd=props.get("WORKING_DIRECTORY"), env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=float(props.get("TIMEOUT", 600)),
                           check=False)
        except subprocess.TimeoutExpired:
            pass
        hits = {}
        for p, objects in notes.items():
            lines = set()
            for gcno in objects:
                gcda = prefix + gcno[: -len(".gcno")] + ".gcda"
                if not os.path.exists(gcda):
                    continue
                local = gcda[: -len(".gcda")] + ".gcno"
                if not os.path.exists(local):
                    os.symlink(gcno, local)
                out = subprocess.run(["gcov", "--json-format", "--stdout", gcda],
                                     capture_output=True, text=True, cwd=runs, check=False).stdout
                for chunk in out.splitlines():
                    if not chunk.startswith("{"):
                        continue
                    for f in json.loads(chunk).get("files", []):
                        if f["file"].endswith("/" + p) or f["file"] == p:
                            lines.update(l["line_number"] for l in f["lines"] if l["count"] > 0)
            hits[p] = lines
        shutil.rmtree(prefix, ignore_errors=True)
        return test_name(name), hits

    result = {p: {"executable": set(), "tests": {}} for p in paths}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for name, hits in pool.map(run, enumerate(sorted(tests.items()))):
            for p, lines in hits.items():
                for line in lines:
                    result[p]["tests"].setdefault(str(line), []).append(name)
    # the lines with code: what gcov lists for the file, executed or not
    for p, objects in notes.items():
        for gcno in objects:
            out = subprocess.run(["gcov", "--json-format", "--stdout", gcno],
                                 capture_output=True, text=True, cwd=runs, check=False).stdout
            for chunk in out.splitlines():
                if chunk.startswith("{"):
                    for f in json.loads(chunk).get("files", []):
                        if f["file"].endswith("/" + p) or f["file"] == p:
                            result[p]["executable"].update(l["line_number"] for l in f["lines"])
    shutil.rmtree(runs, ignore_errors=True)
    for p in result:
        result[p]["executable"] = sorted(result[p]["executable"])
        if not notes[p]:
            result[p]["executable"] = None  # not measured
    print(json.dumps(result))
    print(f"coverage of {len(paths)} file(s) over {len(tests)} test(s)", file=sys.stderr)


def numbers(args):
    build = os.path.realpath(args.build)
    listing = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                        capture_output=True, check=True, text=True).stdout)
    for number, test in enumerate(listing.get("tests", []), 1):
        # the build's own programs the command names (a script's arguments among them)
        inside = [os.path.relpath(os.path.realpath(word), build)
                  for word in test.get("command", [])
                  if os.path.realpath(word).startswith(build + "/") and os.path.isfile(word)]
        tests_dir = [word for word in inside if word.startswith("tests/")]
        if not test.get("command"):
            programs = "*"
        elif not inside:
            programs = "-" if os.path.isabs(test["command"][0]) else "*"
        else:
            programs = " ".join(tests_dir) or "-"  # the others are built with the libraries
        print(f"{number}\t{test['name']}\t{programs}")


def select(args):
    m = json.loads(args.mutant)
    data = json.load(open(args.coverage, encoding="utf-8")).get(m["path"])
    if not data or data["executable"] is None or m["line"] not in set(data["executable"]):
        print("all\n*")
        return
    names = set(data["tests"].get(str(m["line"]), []))
    numbers = []
    programs = set()
    for row in open(args.numbers, encoding="utf-8"):
        number, name, program = row.rstrip("\n").split("\t")
        if test_name(name) in names:
            numbers.append(number)
            programs.update(program.split())
    if not numbers:
        print("none\n-")
        return
    print("0,0,0," + ",".join(numbers))
    print("*" if "*" in programs else " ".join(sorted(programs - {"-"})))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--root", required=True)
    g.add_argument("--lines", required=True)
    g.add_argument("--universal", action="store_true")
    g.add_argument("--max", type=int)
    g.add_argument("--seed", type=int, default=1)
    g.set_defaults(run=generate)
    a = sub.add_parser("apply")
    a.add_argument("--root", required=True)
    a.add_argument("mutant")
    a.set_defaults(run=apply)
    d = sub.add_parser("diff")
    d.add_argument("mutant")
    d.set_defaults(run=diff)
    c = sub.add_parser("coverage")
    c.add_argument("--build", required=True)
    c.add_argument("--sets", required=True)
    c.add_argument("--paths", required=True)
    c.add_argument("--jobs", type=int, default=4)
    c.set_defaults(run=coverage)
    n = sub.add_parser("numbers")
    n.add_argument("--build", required=True)
    n.set_defaults(run=numbers)
    s = sub.add_parser("select")
    s.add_argument("--coverage", required=True)
    s.add_argument("--numbers", required=True)
    s.add_argument("mutant")
    s.set_defaults(run=select)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
