"""The README's recipe for running many voln side by side with GNU parallel
(and xargs), run as the README shows it, against nginx on loopback."""

import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import VOLN, VolnTestCase
from servers.nginx import NginxServer

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
PARALLEL = shutil.which("parallel")

FILES = 2000
SLOW = "/slow/big.bin"                      # served at 50 KB/s: a shard is killed inside it
SLOW_BODY = bytes(range(256)) * 800         # 204,800 bytes


def recipe(marker):
    """The shell block that follows `<!-- marker -->` in the README."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"<!-- %s -->\n```sh\n(.*?)```\n" % re.escape(marker), text, re.S)
    if not m:
        raise AssertionError("no %s block in the README" % marker)
    return m.group(1)


def body_of(i):
    return b"file %04d\n" % i + bytes([i % 251]) * (i % 97)


def saved_files(top):
    """{path under the shard's directory: [full paths]} of every file saved."""
    found = {}
    for shard_dir in glob.glob(os.path.join(top, "shard.??.d")):
        for folder, _, names in os.walk(shard_dir):
            for n in names:
                path = os.path.join(folder, n)
                found.setdefault(os.path.relpath(path, shard_dir), []).append(path)
    return found


@unittest.skipIf(PARALLEL is None, "GNU parallel is not installed")
class ShardRecipe(VolnTestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-shards-root-")
        os.makedirs(os.path.join(cls.root, "f"))
        os.makedirs(os.path.join(cls.root, "slow"))
        for i in range(FILES):
            with open(os.path.join(cls.root, "f", "f%04d.txt" % i), "wb") as f:
                f.write(body_of(i))
        with open(os.path.join(cls.root, SLOW.lstrip("/")), "wb") as f:
            f.write(SLOW_BODY)
        cls.server = NginxServer(cls.root, extra_config="        location /slow/ { limit_rate 50k; }\n")
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        super().setUp()
        # The recipe calls voln by name.
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        os.symlink(os.path.abspath(VOLN), os.path.join(self.bin, "voln"))

    def urls(self, count, slow_at=None):
        urls = [self.server.url("/f/f%04d.txt" % i) for i in range(count)]
        if slow_at is not None:
            urls[slow_at] = self.server.url(SLOW)
        self.write("urls.txt", "".join(u + "\n" for u in urls).encode())
        return urls

    def start(self, script):
        env = self.env(PATH=self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        return subprocess.Popen(["bash", "-c", script], cwd=self.work, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def finish(self, proc):
        out, err = proc.communicate(timeout=240)
        self.assertEqual(proc.returncode, 0, out + err)
        return out

    def requests(self, since):
        """(method, path) of the requests nginx logged after the first `since`."""
        entries = self.server.access_log()[since:]
        return [tuple(e.request.split(" ")[:2]) for e in entries]

    def check_saved(self, urls):
        """Exactly one copy of each URL, whole, and nothing else."""
        saved = saved_files(self.work)
        self.assertEqual(sum(len(p) for p in saved.values()), len(urls))
        for u in urls:
            host_and_path = u.split("://", 1)[1].split(":", 1)[0] + "/" + u.split("/", 3)[3]
            paths = saved.get(host_and_path, [])
            self.assertEqual(len(paths), 1, (u, sorted(saved)[:3]))
            with open(paths[0], "rb") as f:
                data = f.read()
            name = os.path.basename(host_and_path)
            want = SLOW_BODY if name == "big.bin" else body_of(int(name[1:5]))
            self.assertTrue(data == want, (u, len(data), len(want)))

    def voln_on_shard(self, shard):
        """PIDs of the voln processes (started by this test, through the
        recipe) that work on `shard`."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")
                cwd = os.readlink("/proc/%s/cwd" % entry)
            except OSError:
                continue
            if cwd == self.work and b"-i" in argv and shard.encode() in argv and \
                    os.path.basename(argv[0]) == b"voln":
                found.append(int(entry))
        return found

    def test_eight_shards_by_four_processes_and_a_rerun_after_a_kill(self):
        urls = self.urls(FILES, slow_at=700)
        first = recipe("shard-recipe")
        before = len(self.server.access_log())
        proc = self.start(first)
        # The shard with the slow file is killed while it fetches it.
        deadline = time.monotonic() + 60
        partial = []
        while time.monotonic() < deadline and not partial:
            partial = [p for p in glob.glob(os.path.join(self.work, "shard.??.d", "*", "slow", "big.bin"))
                       if os.path.getsize(p) > 0]
            time.sleep(0.02)
        self.assertTrue(partial, "the slow file was never begun")
        shard = os.path.relpath(partial[0], self.work).split(".d" + os.sep)[0]
        pids = self.voln_on_shard(shard)
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], signal.SIGTERM)
        out, err = proc.communicate(timeout=240)
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn(b"shards that failed: 1\n", out)
        self.assertEqual(sorted(glob.glob(os.path.join(self.work, "shard.??"))),
                         [os.path.join(self.work, "shard.a" + c) for c in "abcdefgh"])
        self.assertLess(os.path.getsize(partial[0]), len(SLOW_BODY))
        with open(os.path.join(self.work, shard)) as f:
            in_shard = {line.strip().split("/", 3)[3] for line in f}
        self.assertIn(SLOW.lstrip("/"), in_shard)
        first_run = self.requests(before)
        # Each URL fetched once, none twice.
        gets = [p for m, p in first_run if m == "GET"]
        self.assertEqual(len(gets), len(set(gets)))

        again = len(self.server.access_log())
        out = self.finish(self.start(first))
        self.assertIn(b"shards that failed: 0\n", out)
        self.check_saved(urls)
        rerun = self.requests(again)
        # Only the killed shard ran again: a HEAD for each file it had saved,
        # a GET for the one cut short and for those it never reached.
        self.assertTrue(rerun)
        self.assertEqual({p.lstrip("/") for _, p in rerun} - in_shard, set())
        fetched_before = {p for p in gets}
        for method, path in rerun:
            if method == "GET":
                self.assertTrue(path not in fetched_before or path == SLOW, path)
        self.assertIn(("GET", SLOW), rerun)
        self.assertEqual(len([1 for m, _ in rerun if m == "GET"]) + len(fetched_before),
                         FILES + 1)

    def test_the_other_machines_and_xargs_forms(self):
        # On this machine alone ("4/:"): the options the other-machine form
        # adds change nothing here.
        for marker in ("shard-recipe-hosts", "shard-recipe-xargs"):
            with self.subTest(marker=marker):
                for path in glob.glob(os.path.join(self.work, "*")):
                    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
                urls = self.urls(80)
                first = recipe("shard-recipe").splitlines()[0] + "\n"
                script = recipe(marker).replace("4/alpha,4/beta,4/:", "4/:")
                self.finish(self.start(first + script))
                self.check_saved(urls)
                logs = glob.glob(os.path.join(self.work, "shard.??.log"))
                self.assertEqual(len(logs), 8)


if __name__ == "__main__":
    unittest.main()
