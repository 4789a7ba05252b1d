#!/usr/bin/env python3
"""Checks of the sweep's own choices: which calls get which error, and which k are run."""
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sweep  # noqa: E402  (after the path is set)

LOG = """\
100 rt_sigtimedwait([USR1], {si_signo=SIGUSR1}, NULL, 8) = 10 (SIGUSR1)
100 syscall_0x5932(0, 0, 0, 0, 0, 0)   = -1 (errno 18446744073709551602)
100 pipe2([3, 4], 0)                  = 0
100 write(4, "\\0\\0\\0\\0", 16) = 16
100 close(3)                          = 0
100 close(4)                          = 0
100 clone3({flags=CLONE_VM|CLONE_THREAD} <unfinished ...>
101 openat(AT_FDCWD, "/d/src", O_RDONLY|O_CLOEXEC) = 3
100 <... clone3 resumed> => {parent_tid=[101]}, 88) = 101
101 openat(AT_FDCWD, "/d/out", O_WRONLY|O_CLOEXEC|O_TMPFILE, 0644) = 4
101 fcntl(4, F_GETFL)                 = 0x8001 (flags O_WRONLY|O_LARGEFILE)
101 fcntl(3, F_OFD_SETLKW, {l_type=F_RDLCK, l_whence=SEEK_SET, l_start=0, l_len=0}) = 0
101 fcntl(3, F_OFD_SETLK, {l_type=F_UNLCK, l_whence=SEEK_SET, l_start=0, l_len=0}) = 0
101 flock(5, LOCK_EX)                 = 0
101 flock(5, LOCK_EX|LOCK_NB)         = 0
101 pwrite64(4, "abc", 3, 0) = 3
101 write(2, "note", 4) = 4
101 write(4, "abc", 3 <unfinished ...>
100 write(1, "x", 1) = 1
101 <... write resumed>) = 3
101 ioctl(4, BTRFS_IOC_CLONE or FICLONE, 3) = -1 EXDEV (Invalid cross-device link)
101 ioctl(4, TCGETS, 0x7ffd) = -1 ENOTTY
101 unlinkat(AT_FDCWD, "/d/.qelcopy-1234", 0) = 0
101 close(4)                          = 0
101 mmap(NULL, 4096, PROT_READ, MAP_PRIVATE|MAP_ANONYMOUS, -1, 0) = 0x7f00
101 +++ exited with 0 +++
"""


class SweepChoices(unittest.TestCase):
    def setUp(self):
        handle, self.path = tempfile.mkstemp()
        with os.fdopen(handle, "w") as log:
            log.write(LOG)
        self.calls = sweep.parse_log(self.path)

    def tearDown(self):
        os.unlink(self.path)

    def errors(self, tid, name, k):
        return self.calls[tid][name][k - 1][1]

    def test_calls_are_counted_per_thread_and_name(self):
        self.assertEqual(len(self.calls["100"]["write"]), 2)   # the resumed line is no call
        self.assertEqual(len(self.calls["101"]["write"]), 2)
        self.assertEqual(len(self.calls["101"]["fcntl"]), 3)
        self.assertNotIn("+++", self.calls["101"])
        # strace's name for a number it knows no call for, met when attaching: no call.
        self.assertNotIn("syscall_0x5932", self.calls["100"])

    def test_what_each_call_may_meet(self):
        table = [
            ("100", "pipe2", 1, set()),                      # the sanitizers' probes
            ("100", "write", 1, set()),                      # ... a write into such a pipe
            ("100", "close", 1, set()),
            ("100", "write", 2, set()),                      # the standard streams
            ("100", "clone3", 1, set()),
            ("101", "openat", 1, {"EIO"}),
            ("101", "openat", 2, {"EIO", "ENOSPC"}),         # an open that creates
            ("101", "fcntl", 1, {"EIO"}),                    # no lock command
            ("101", "fcntl", 2, {"EIO", "EINTR", "ENOLCK"}),  # a blocking lock wait
            ("101", "fcntl", 3, {"EIO", "ENOLCK"}),          # a release never waits
            ("101", "flock", 1, {"EIO", "EINTR", "ENOLCK"}),
            ("101", "flock", 2, {"EIO", "ENOLCK"}),
            ("101", "pwrite64", 1, {"EIO", "ENOSPC", "EINTR"}),
            ("101", "write", 1, set()),                      # standard error
            ("101", "write", 2, {"EIO", "ENOSPC", "EINTR"}),  # fd 4, no longer a pipe's
            ("101", "ioctl", 1, {"EIO", "ENOSPC"}),          # a clone allocates
            ("101", "ioctl", 2, {"EIO"}),
            ("101", "unlinkat", 1, {"EIO"}),
            ("101", "close", 1, set()),                      # a failed close still frees
            ("101", "mmap", 1, set()),
        ]
        for tid, name, k, expected in table:
            with self.subTest(tid=tid, call=f"{name} #{k}"):
                self.assertEqual(self.errors(tid, name, k), expected)

    def test_a_k_is_run_only_where_every_thread_may_meet_the_error(self):
        cases = sweep.cases_from(self.calls, 25)
        chosen = {(name, error, k) for name, error, k, _ in cases}
        # write #2 is the standard stream in one thread and a file in the other: not failed.
        self.assertNotIn(("write", "EIO", 2), chosen)
        self.assertNotIn(("write", "EIO", 1), chosen)
        self.assertIn(("fcntl", "EINTR", 2), chosen)
        self.assertNotIn(("fcntl", "EINTR", 3), chosen)
        self.assertIn(("fcntl", "ENOLCK", 3), chosen)
        self.assertIn(("unlinkat", "EIO", 1), chosen)
        self.assertFalse(any(name in ("close", "mmap", "pipe2") for name, _, _ in chosen))

    def test_a_staging_removal_is_recognised(self):
        self.assertTrue(sweep.STAGING_REMOVAL.match('unlinkat(AT_FDCWD, "/d/.qelcopy-1234", 0)'))
        self.assertTrue(sweep.STAGING_REMOVAL.match('unlinkat(3, ".qelcopy-ab", 0) = 0'))
        self.assertFalse(sweep.STAGING_REMOVAL.match('unlinkat(3, "entry", 0) = 0'))
        self.assertFalse(sweep.STAGING_REMOVAL.match('renameat2(3, ".qelcopy-ab", 3, "x")'))

    def test_the_spread_keeps_both_ends_and_its_bound(self):
        values = list(range(1, 101))
        picked = sweep.spread(values, 25)
        self.assertEqual(len(picked), 25)
        self.assertEqual((picked[0], picked[-1]), (1, 100))
        self.assertEqual(sweep.spread([3, 4], 25), [3, 4])


if __name__ == "__main__":
    unittest.main()
