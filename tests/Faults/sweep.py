#!/usr/bin/env python3
"""The fault-injection sweep of one operation.

    sweep.py --driver FaultDriver --scenario NAME --work DIRECTORY [--spread N] [--jobs N]

First runs the operation once under strace, logging every system call it makes (the driver
attaches the tracer after its own start-up, so only the operation's calls are seen; threads are
followed). Then, for each system call name in that log and each error that the call can meet,
runs the operation again with the k-th call of that name failed with that error
(strace -e inject=NAME:error=E:when=K), for every k or for an even spread of at most N of them:

  EIO     every call that touches a file (not the memory, thread and signal calls)
  ENOSPC  calls that allocate space (write, copy_file_range, fallocate, ftruncate, a clone
          ioctl, an open that creates, mkdir, link, rename, fsync, ...)
  EINTR   calls that a signal can interrupt (read, write, copy_file_range, blocking lock waits
          F_SETLKW / F_OFD_SETLKW, a flock without LOCK_NB); the work must then succeed
  ENOLCK  lock calls (fcntl lock commands, flock)

strace counts calls per thread, so the k-th call of every thread is failed; a k is tried with an
error only when each thread's k-th call of that name is one the error applies to (from the
counting log), so that no error is injected where the system could not return it. The calls the
sanitizers make on their own (pipes that probe memory) and writes to the standard streams are
never failed. A staging file left because its own removal was the failed call is not held
against the operation (nothing else could remove it). A failed sync must fail a copy that
replaces a file and leave the old content.

After each run the driver checks the outcome (see FaultDriver.cpp) and the sweep adds a hang
(the run exceeds --timeout) and any sanitizer report to its verdict. Exit status: 0 when no run
found anything, 1 when some did (each printed with the failed call), 77 when the scenario or
the tracer is not available here (printed reason), 2 on bad usage.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

# Calls that are never failed: memory, threads, signals, process and clock bookkeeping, the
# random source, and the driver's own hand-over.
EXCLUDED = {
    "mmap", "munmap", "mprotect", "mremap", "brk", "madvise", "futex", "set_robust_list",
    "get_robust_list", "rseq", "clone", "clone3", "fork", "vfork", "rt_sigaction",
    "rt_sigprocmask", "rt_sigreturn", "rt_sigtimedwait", "rt_sigsuspend", "sigaltstack",
    "exit", "exit_group", "gettid", "getpid", "getppid", "getuid", "geteuid", "getgid",
    "getegid", "getgroups", "sched_yield", "sched_getaffinity", "sched_setaffinity", "prctl",
    "arch_prctl", "clock_gettime", "clock_getres", "clock_nanosleep", "nanosleep",
    "gettimeofday", "time", "getrusage", "prlimit64", "getrlimit", "setrlimit", "uname",
    "tgkill", "tkill", "kill", "sysinfo", "restart_syscall", "wait4", "waitid", "membarrier",
    "getrandom", "umask", "pipe", "pipe2", "capget", "set_tid_address", "sched_getparam",
    "sched_getscheduler", "getcpu", "mincore",
}
SPACE = {
    "write", "writev", "pwrite64", "pwritev", "pwritev2", "fallocate", "copy_file_range",
    "sendfile", "splice", "ftruncate", "truncate", "mkdir", "mkdirat", "link", "linkat",
    "symlink", "symlinkat", "rename", "renameat", "renameat2", "fsetxattr", "setxattr",
    "lsetxattr", "fsync", "fdatasync", "mknod", "mknodat",
}
INTERRUPTIBLE = {
    "read", "readv", "pread64", "preadv", "preadv2", "write", "writev", "pwrite64", "pwritev",
    "pwritev2", "copy_file_range", "sendfile", "splice",
}
CALL = re.compile(r"^(\d+)\s+([a-z_0-9]+)\((.*)$")
RESULT = re.compile(r"= (-?\d+)")
FIRST_FD = re.compile(r"^(\d+)[,)]")
LOCK_COMMAND = re.compile(r"\bF_(OFD_)?(SETLK|SETLKW|GETLK)\b")
BLOCKING_LOCK = re.compile(r"\bF_(OFD_)?SETLKW\b")


def applicable(name, args, pipe_call):
    """The errors that the call `name(args` can meet."""
    if name in EXCLUDED or pipe_call:
        return set()
    fd = FIRST_FD.match(args)
    if fd and int(fd.group(1)) <= 2 and name in INTERRUPTIBLE | {"close", "fsync"}:
        return set()  # the standard streams: the driver's own messages
    # A failed call is skipped by strace: the kernel does nothing. A close that fails on Linux
    # still frees its descriptor (and releases its locks), so failing close would model a leak
    # that cannot happen; close is not failed.
    errors = set() if name == "close" else {"EIO"}
    if name in SPACE or (name in ("open", "openat", "creat") and
                         ("O_CREAT" in args or "O_TMPFILE" in args)) or \
            (name == "ioctl" and "CLONE" in args):
        errors.add("ENOSPC")
    if name in INTERRUPTIBLE or (name == "fcntl" and BLOCKING_LOCK.search(args)) or \
            (name == "flock" and "LOCK_NB" not in args):
        errors.add("EINTR")
    if (name == "fcntl" and LOCK_COMMAND.search(args)) or name == "flock":
        errors.add("ENOLCK")
    return errors


def parse_log(path):
    """Per thread, per call name, the calls in order: (text, errors)."""
    calls = {}
    pipes = set()
    with open(path, errors="replace") as log:
        for line in log:
            match = CALL.match(line)
            if not match:
                continue  # resumed calls, signals, exits
            tid, name, args = match.groups()
            if name.startswith("syscall_0x"):
                # A number strace knows no call for, seen now and then when it attaches to the
                # child waiting in sigwait (all arguments 0): no call the operation made, and
                # one strace cannot fail by name.
                continue
            fd = FIRST_FD.match(args)
            pipe_call = bool(fd) and int(fd.group(1)) in pipes
            if name == "pipe2" or name == "pipe":
                pipes.update(int(n) for n in re.findall(r"\d+", args.split("]")[0]))
            elif name == "close" and fd:
                pipes.discard(int(fd.group(1)))
            elif name in ("open", "openat", "dup", "dup2", "dup3", "fcntl", "socket",
                          "memfd_create", "eventfd2"):
                result = RESULT.search(line)
                if result:
                    pipes.discard(int(result.group(1)))
            calls.setdefault(tid, {}).setdefault(name, []).append(
                (f"{name}({args.strip()}", applicable(name, args, pipe_call)))
    return calls


def spread(values, most):
    if len(values) <= most:
        return values
    picked = sorted({round(i * (len(values) - 1) / (most - 1)) for i in range(most)})
    return [values[i] for i in picked]


def cases_from(calls, most):
    """(name, error, k, the calls it fails) for every case to run."""
    names = sorted({name for per_thread in calls.values() for name in per_thread})
    cases = []
    for name in names:
        longest = max(len(per_thread.get(name, [])) for per_thread in calls.values())
        by_error = {}
        for k in range(1, longest + 1):
            kth = [per_thread[name][k - 1] for per_thread in calls.values()
                   if len(per_thread.get(name, [])) >= k]
            errors = set.intersection(*(errors for _, errors in kth))
            for error in errors:
                by_error.setdefault(error, []).append((k, [text for text, _ in kth]))
        for error, ks in sorted(by_error.items()):
            for k, texts in spread(ks, most):
                cases.append((name, error, k, texts))
    return cases


SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread|Undefined)Sanitizer|runtime error:|"
                       r"terminate called|Assertion .* failed")


STAGING_REMOVAL = re.compile(r'^(unlink|unlinkat|rmdir)\(.*[/"]\.qelcopy-')


def unmount_below(directory):
    """Detaches what a killed driver left mounted below `directory` (deepest first)."""
    prefix = os.path.realpath(directory) + os.sep
    try:
        with open("/proc/self/mounts") as mounts:
            points = [line.split()[1] for line in mounts]
    except OSError:
        return
    for point in sorted((p for p in points if p.startswith(prefix)), key=len, reverse=True):
        subprocess.run(["umount", "-l", point], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)


def run_driver(args, scenario_dir, tracer, expect_success, staging_may_stay=False,
               sync_failed=False):
    command = [args.driver, args.scenario, scenario_dir]
    if sync_failed:
        command.append("--sync-failed")
    if expect_success:
        command.append("--expect-success")
    if staging_may_stay:
        command.append("--staging-may-stay")
    if tracer:
        command += ["--"] + tracer
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, errors="replace", start_new_session=True)
    try:
        out, err = process.communicate(timeout=args.timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)  # the driver, its child and its tracer
        out, err = process.communicate()
        unmount_below(scenario_dir)
        return process.returncode, out, err, True
    return process.returncode, out, err, False


def verdict(code, out, err, hung):
    """None when the run found nothing, else what it found."""
    problems = []
    if hung:
        problems.append(f"no end within the time limit (a hang)")
    lines = [line for line in out.splitlines() if line.startswith("verdict:")]
    if not hung and (not lines or code not in (0, 1)):
        problems.append(f"driver exit {code}: {lines[-1] if lines else 'no verdict'}")
    elif lines and lines[-1].startswith("verdict: FINDING"):
        problems.append(lines[-1][len("verdict: FINDING "):])
    if SANITIZER.search(err):
        problems.append("sanitizer or runtime report: " +
                        next(line for line in err.splitlines() if SANITIZER.search(line)))
    return "; ".join(problems) if problems else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--work", required=True, help="where the runs make their directories")
    parser.add_argument("--spread", type=int,
                        default=int(os.environ.get("QEL_FAULT_SPREAD", "25")),
                        help="at most this many k per call name and error (default 25)")
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("QEL_FAULT_JOBS", "2")))
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per run")
    parser.add_argument("--keep", action="store_true", help="keep the run directories")
    args = parser.parse_args()
    if args.spread < 2 or args.jobs < 1:
        parser.error("--spread must be at least 2 and --jobs at least 1")
    strace = shutil.which("strace")
    if not strace:
        print("skipped: strace is not installed (scripts/install-deps.sh installs it)")
        return 77

    os.makedirs(args.work, exist_ok=True)
    top = tempfile.mkdtemp(prefix=args.scenario + ".", dir=args.work)
    base = [strace, "-f", "-qq", "-e", "signal=none"]
    try:
        # The counting run: every call logged, nothing failed. It must succeed.
        log = os.path.join(top, "count.log")
        code, out, err, hung = run_driver(args, os.path.join(top, "count"),
                                          base + ["-o", log], True)
        if code == 77:
            print(out.strip().splitlines()[-1] if out.strip() else "skipped")
            return 77
        if "did not attach" in out:
            print("skipped: strace cannot trace here (ptrace refused?)")
            return 77
        found = verdict(code, out, err, hung)
        if found:
            print(f"the operation fails without any injected fault: {found}\n{err}")
            return 1
        calls = parse_log(log)
        cases = cases_from(calls, args.spread)
        total = {name: sum(len(per_thread.get(name, [])) for per_thread in calls.values())
                 for name in {n for per_thread in calls.values() for n in per_thread}}
        print(f"{args.scenario}: {sum(total.values())} calls in {len(calls)} thread(s); "
              f"{len(cases)} runs with one failed call")

        def run_case(index_case):
            index, (name, error, k, texts) = index_case
            directory = os.path.join(top, f"run{index}")
            runlog = os.path.join(top, f"run{index}.log")
            tracer = base + ["-o", runlog, "-e", f"trace={name}",
                             "-e", f"inject={name}:error={error}:when={k}"]
            # A staging file whose own removal is failed stays by necessity.
            may_stay = any(STAGING_REMOVAL.match(text) for text in texts)
            code, out, err, hung = run_driver(args, directory, tracer, error == "EINTR", may_stay,
                                              name in ("fsync", "fdatasync"))
            try:
                with open(runlog, errors="replace") as handle:
                    injected = handle.read().count("(INJECTED)")
            except OSError:
                injected = 0
            found = verdict(code, out, err, hung)
            if not args.keep and not found:
                shutil.rmtree(directory, ignore_errors=True)
                if os.path.exists(runlog):
                    os.unlink(runlog)
            return name, error, k, texts, injected, found, err

        findings = []
        reached = 0
        per_error = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for name, error, k, texts, injected, found, err in pool.map(run_case,
                                                                         enumerate(cases)):
                per_error[error] = per_error.get(error, 0) + 1
                reached += injected > 0
                if found:
                    findings.append((name, error, k, texts, found, err))
        print("runs: " + ", ".join(f"{e} {n}" for e, n in sorted(per_error.items())) +
              f"; the failed call was reached in {reached} of {len(cases)}")
        for name, error, k, texts, found, err in findings:
            print(f"FINDING {args.scenario}: {name} call {k} failed with {error} "
                  f"[{' | '.join(t[:110] for t in texts)}]: {found}")
            tail = [line for line in err.splitlines() if line.strip()][-6:]
            for line in tail:
                print(f"    {line[:200]}")
        print(f"{args.scenario}: {len(findings)} finding(s) in {len(cases)} runs")
        return 1 if findings else 0
    finally:
        if not args.keep:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
