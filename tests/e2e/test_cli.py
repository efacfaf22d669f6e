"""The command line as a user meets it: help, version, usage errors, the
checks before a run, the output document, the summary and the exit status."""

import os
import re
import unittest

from harness import VOLN, VolnTestCase
from startup_helpers import HttpServer, refused_port

NAME = os.path.basename(VOLN)
USAGE = ("Usage: %s [OPTION]... [URL]...\n" % NAME).encode()
TRY = ("Try `%s --help' for more options.\n" % NAME).encode()
MISSING_URL = b"voln: missing URL\n" + USAGE + b"\n" + TRY
BANNER = b"Ardo Voln 1.5-b4, a non-interactive network retriever.\n"

HELP_BODY = (
    '\n'
    'If a long option shows an argument as mandatory, then it is mandatory\n'
    'for the equivalent short option also.\n'
    '\n'
    'Startup:\n'
    '  -V,  --version           display the version of Voln and exit.\n'
    '  -h,  --help              print this help.\n'
    '  -b,  --background        go to background after startup.\n'
    "  -e,  --execute=COMMAND   execute a `.volnrc' command.\n"
    '\n'
    'Logging and input file:\n'
    '  -o,  --output-file=FILE     log messages to FILE.\n'
    '  -a,  --append-output=FILE   append messages to FILE.\n'
    '  -d,  --debug                print debug output.\n'
    '  -q,  --quiet                quiet (no output).\n'
    '  -nv, --non-verbose          turn off verboseness, without being quiet.\n'
    '  -i,  --input-file=FILE      read URL-s from file.\n'
    '  -F,  --force-html           treat input file as HTML.\n'
    '\n'
    'Download:\n'
    '  -t,  --tries=NUMBER           set number of retries to NUMBER (0 unlimits).\n'
    '  -O   --output-document=FILE   write documents to FILE.\n'
    "  -nc, --no-clobber             don't clobber existing files.\n"
    '       --dot-style=STYLE        set retrieval display style.\n'
    '       --progress=TYPE          select progress display: dot or bar.\n'
    "  -N,  --timestamping           don't retrieve files if older than local.\n"
    '  -S,  --server-response        print server response.\n'
    "       --spider                 don't download anything.\n"
    '  -T,  --timeout=SECONDS        set the read timeout to SECONDS.\n'
    '  -4,  --inet4-only             connect to IPv4 addresses only.\n'
    '  -6,  --inet6-only             connect to IPv6 addresses only.\n'
    '  -w,  --wait=SECONDS           wait SECONDS between retrievals.\n'
    '  -Y,  --proxy=on/off           turn proxy on or off.\n'
    '  -Q,  --quota=NUMBER           set retrieval quota to NUMBER.\n'
    '       --limit-rate=RATE        limit the download rate to RATE bytes a second.\n'
    '       --connections=N          run up to N transfers at once.\n'
    '       --server-connections=N   at most N of them to one server.\n'
    '\n'
    'Directories:\n'
    "  -nd  --no-directories            don't create directories.\n"
    '  -x,  --force-directories         force creation of directories.\n'
    "  -nH, --no-host-directories       don't create host directories.\n"
    '  -P,  --directory-prefix=PREFIX   save files to PREFIX/...\n'
    '\n'
    'HTTP options:\n'
    '       --http-user=USER          set http user to USER.\n'
    '       --http-passwd=PASS        set http password to PASS.\n'
    '  -C,  --cache=on/off            (dis)allow server-cached data (normally allowed).\n'
    "       --ignore-length           ignore `Content-Length' header field.\n"
    '       --keep-alive              keep connections open for the next request.\n'
    '       --http-version=VERSION    speak HTTP/VERSION: 1.0, 1.1 or 2.\n'
    '       --compressed              ask for compressed bodies; store them decoded.\n'
    '       --decompression-limit=N   refuse bodies decoding to over N times their size.\n'
    '       --cookies=on/off          keep the cookies servers set, for this run.\n'
    '       --cookie-jar=FILE         read cookies from FILE, save them there at the end.\n'
    '       --header=STRING           insert STRING among the headers.\n'
    '       --proxy-user=USER         set USER as proxy username.\n'
    '       --proxy-passwd=PASS       set PASS as proxy password.\n'
    '  -s,  --save-headers            save the HTTP headers to file.\n'
    '\n'
    'HTTPS options:\n'
    '       --ca-file=FILE        trust the CA certificates in FILE.\n'
    '       --ca-directory=DIR    trust the CA certificates in DIR.\n'
    '       --tls-verify=on/off   check server certificates (normally on).\n'
    '\n'
    'FTP options:\n'
    '       --retr-symlinks   retrieve FTP symbolic links.\n'
    '  -c,  --continue-ftp    restart getting an existing file.\n'
    '  -g,  --glob=on/off     turn file name globbing on or off.\n'
    '       --passive-ftp     use the "passive" transfer mode.\n'
    '\n'
    'Recursive retrieval:\n'
    '  -r,  --recursive             recursive web-suck -- use with care!.\n'
    '  -l,  --level=NUMBER          maximum recursion depth (0 to unlimit).\n'
    '       --delete-after          delete downloaded files.\n'
    '  -k,  --convert-links         convert non-relative links to relative.\n'
    '  -m,  --mirror                turn on options suitable for mirroring.\n'
    "  -nr, --dont-remove-listing   don't remove `.listing' files.\n"
    '       --assets                also get what pages need to display.\n'
    '\n'
    'Recursive accept/reject:\n'
    '  -A,  --accept=LIST                list of accepted extensions.\n'
    '  -D,  --domains=LIST               list of accepted domains.\n'
    '  -R,  --reject=LIST                list of rejected extensions.\n'
    '  -L,  --relative                   follow relative links only.\n'
    '       --exclude-domains=LIST       comma-separated list of rejected domains.\n'
    '       --follow-ftp                 follow FTP links from HTML documents.\n'
    '  -H,  --span-hosts                 go to foreign hosts when recursive.\n'
    '  -I,  --include-directories=LIST   list of allowed directories.\n'
    '  -X,  --exclude-directories=LIST   list of excluded directories.\n'
    "  -nh, --no-host-lookup             don't DNS-lookup hosts.\n"
    "  -np, --no-parent                  don't ascend to the parent directory.\n"
    '\n'
).encode()


def getopt_says(text):
    """The C library parser's diagnostic, which names the program as run."""
    return ("%s: %s\n" % (VOLN, text)).encode()


class HelpAndVersion(VolnTestCase):

    def test_help_text_line_by_line(self):
        for option in ("-h", "--help", "--hel"):
            with self.subTest(option=option):
                r = self.voln(option)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, b"")
                head = BANNER + USAGE + HELP_BODY
                got = r.stdout.split(b"\n")
                want = head.split(b"\n")[:-1]
                for number, (g, w) in enumerate(zip(got, want), 1):
                    self.assertEqual(g, w, "help line %d" % number)
                # Only the contact line follows the last section.
                tail = r.stdout[len(head):]
                self.assertTrue(r.stdout.startswith(head))
                self.assertRegex(tail, rb"^[^\n]+\n$")

    def test_help_wins_over_later_options_and_urls(self):
        r = self.voln("-h", "-v", "-q", "http://127.0.0.1:1/")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(BANNER + USAGE + HELP_BODY))

    def test_version_banner(self):
        for option in ("-V", "--version", "--vers"):
            with self.subTest(option=option):
                r = self.voln(option)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, b"")
                self.assertTrue(r.stdout.startswith(b"Ardo Voln 1.5-b4\n\n"), r.stdout)
                self.assertGreater(len(r.stdout.splitlines()), 3)

    def test_email_address(self):
        for option in ("-E", "--email-address"):
            with self.subTest(option=option):
                r = self.voln(option)
                self.assertEqual(r.returncode, 0)
                last = r.stdout.splitlines()[-1]
                self.assertRegex(last, rb"^[^@\s]+@(\S+)?$")
                self.assertTrue(r.stdout.endswith(b"\n"))


class UsageErrors(VolnTestCase):
    """Each row: arguments, standard output, standard error, exit status."""

    def check_rows(self, rows, env=None):
        for args, out, err, status in rows:
            with self.subTest(args=args):
                r = self.voln(*args, env=env)
                self.assertEqual(r.stdout, out)
                self.assertEqual(r.stderr, err)
                self.assertEqual(r.returncode, status)

    def test_parser_diagnostics(self):
        # Refused options end the run with status 1: they are failures.
        url = "http://127.0.0.1:%d/" % refused_port()
        self.check_rows([
            (["-C", "on", url], USAGE + TRY, getopt_says("invalid option -- 'C'"), 1),
            (["--bogus", url], USAGE + TRY, getopt_says("unrecognized option '--bogus'"), 1),
            ([url, "-t"], USAGE + TRY, getopt_says("option requires an argument -- 't'"), 1),
            ([url, "--tries"], USAGE + TRY,
             getopt_says("option '--tries' requires an argument"), 1),
            (["--ver"], USAGE + TRY, getopt_says(
                "option '--ver' is ambiguous; possibilities: '--verbose' '--version'"), 1),
        ])

    def test_no_letter_group(self):
        self.check_rows([
            (["-nvz", "http://127.0.0.1:1/"],
             b"voln: illegal option -- `-nz'\n" + USAGE + TRY, b"", 1),
            (["--no=x"], b"voln: illegal option -- `-nx'\n" + USAGE + TRY, b"", 1),
            # Every good letter, and the empty group, change nothing visible here.
            (["-nvhHdcrp"], MISSING_URL, b"", 1),
            (["--no="], MISSING_URL, b"", 1),
        ])

    def test_no_letters_take_effect(self):
        # -nc switches no-clobber on, which -N then conflicts with.
        self.check_rows([
            (["-nvc", "-N", "http://127.0.0.1:1/"],
             b"Can't timestamp and not clobber old files at the same time.\n" + USAGE, b"", 1),
        ])

    def test_execute(self):
        self.check_rows([
            (["-e", "quiet", "http://127.0.0.1:1/"], b"",
             b"voln: quiet: invalid command\n", 1),
            (["-e", "nosuchcommand = 1"], b"", b"voln: nosuchcommand = 1: invalid command\n", 1),
            (["--execute=tries3 = 1"], b"", b"voln: tries3 = 1: invalid command\n", 1),
            (["-e", "quiet = yes", "http://127.0.0.1:1/"], b"",
             b"voln: quiet: Please specify on or off.\n", 1),
            # Empty and comment texts change nothing: the run goes on to the checks.
            (["-e", ""], MISSING_URL, b"", 1),
            (["-e", "   # just a note"], MISSING_URL, b"", 1),
            # An accepted command does take effect.
            (["-e", "verbose = on", "-q", "http://127.0.0.1:1/"],
             b"Can't be verbose and quiet at the same time.\n" + USAGE, b"", 1),
        ])

    def test_bad_option_value_goes_on(self):
        self.check_rows([
            (["-t", "x"], MISSING_URL, b"voln: numtries: Invalid specification `x'.\n", 1),
            (["-Y", "maybe"], MISSING_URL, b"voln: useproxy: Please specify on or off.\n", 1),
            (["-Q", "5kb"], b"quota: Invalid specification `5kb'\n" + MISSING_URL, b"", 1),
        ])

    def test_setting_checks_in_order(self):
        url = "http://127.0.0.1:1/"
        verbose_quiet = b"Can't be verbose and quiet at the same time.\n" + USAGE
        stamp_clobber = b"Can't timestamp and not clobber old files at the same time.\n" + USAGE
        self.check_rows([
            ([], MISSING_URL, b"", 1),
            (["-v", "-q", url], verbose_quiet, b"", 1),
            # Options after a URL are still options.
            (["-v", url, "-q"], verbose_quiet, b"", 1),
            (["--verbose", "--qui", url], verbose_quiet, b"", 1),
            (["-N", "-nc", url], stamp_clobber, b"", 1),
            (["--timestamping", "--no-clobber", url], stamp_clobber, b"", 1),
            # The checks run in order, and before the URL check.
            (["-v", "-q", "-N", "-nc"], verbose_quiet, b"", 1),
            (["-N", "-nc"], stamp_clobber, b"", 1),
            # Accepted combinations reach the URL check.
            (["-nv", "-q"], MISSING_URL, b"", 1),
            (["-q"], MISSING_URL, b"", 1),
            (["-v", "--non-verbose", "-q"], MISSING_URL, b"", 1),
            (["-W"], MISSING_URL, b"", 1),
            (["--cache=off"], MISSING_URL, b"", 1),
            (["--cach=off"], MISSING_URL, b"", 1),
        ])

    def test_double_dash_ends_the_options(self):
        r = self.voln("-t", "1", "-v", "--", "-q")
        self.assertEqual(r.returncode, 1)
        self.assertNotIn(b"Can't be verbose", r.stdout)
        self.assertIn(b"-q", r.stdout)

    def test_posixly_correct_stops_at_the_first_url(self):
        url = "http://127.0.0.1:%d/" % refused_port()
        r = self.voln("-t", "1", "-v", url, "-q", env=self.env(POSIXLY_CORRECT="1"))
        self.assertEqual(r.returncode, 1)
        self.assertNotIn(b"Can't be verbose", r.stdout)
        self.assertIn(url.encode(), r.stdout)


class OutputAndLog(VolnTestCase):

    def test_output_document_cannot_be_opened(self):
        path = os.path.join(self.work, "no", "such", "dir", "doc")
        url = "http://127.0.0.1:%d/" % refused_port()
        r = self.voln("-O", path, url)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, ("%s: No such file or directory\n" % path).encode())
        self.assertEqual(r.stdout, b"")

    def test_debug_banner_comes_first(self):
        path = os.path.join(self.work, "no", "doc")
        r = self.voln("-d", "-O", path, "http://127.0.0.1:1/")
        self.assertEqual(r.stdout, b"DEBUG output created by Voln 1.5-b4 on .\n\n")
        self.assertEqual(r.returncode, 1)

    def test_log_file_cannot_be_opened(self):
        path = os.path.join(self.work, "no", "log")
        r = self.voln("-o", path, "http://127.0.0.1:1/")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, ("%s: No such file or directory\n" % path).encode())


class RunsAndExitStatus(VolnTestCase):

    PAGES = {"/ok.txt": (200, b"hello\n"), "/big.txt": (200, b"b" * 2000)}

    def setUp(self):
        super().setUp()
        self.server = HttpServer(self.PAGES)
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.ok = self.server.url("/ok.txt")
        self.missing = self.server.url("/missing.txt")
        self.big = self.server.url("/big.txt")

    def finished(self, stdout):
        m = re.search(rb"\nFINISHED --\d\d:\d\d:\d\d--\nDownloaded: ([\d,]+) bytes in (\d+) files\n",
                      stdout)
        return (m.group(1).decode(), int(m.group(2))) if m else None

    def test_last_status_decides(self):
        rows = [
            ([self.ok], 0, None),
            ([self.missing], 1, None),
            ([self.ok, self.missing], 1, ("6", 1)),
            ([self.missing, self.missing, self.ok], 0, ("6", 1)),
            ([self.ok, self.big], 0, ("2,006", 2)),
        ]
        for urls, status, summary in rows:
            with self.subTest(urls=urls):
                r = self.voln("-t", "1", "-nd", *urls, cwd=self.fresh_dir())
                self.assertEqual(r.returncode, status, r.stdout)
                self.assertEqual(self.finished(r.stdout), summary, r.stdout)

    def fresh_dir(self):
        path = os.path.join(self.tmp, "run%d" % len(os.listdir(self.tmp)))
        os.mkdir(path)
        return path

    def test_input_file_status_replaces_the_urls(self):
        rows = [
            # command-line URLs, input-file lines, status, summary
            ([self.missing], [self.ok], 0, ("6", 1)),
            ([self.ok], [self.missing], 1, ("6", 1)),
            ([], [self.missing], 1, None),  # nothing downloaded: no summary
            ([], [self.ok, self.big], 0, ("2,006", 2)),
        ]
        for urls, lines, status, summary in rows:
            with self.subTest(urls=urls, lines=lines):
                cwd = self.fresh_dir()
                with open(os.path.join(cwd, "list.txt"), "w") as f:
                    f.write("".join(line + "\n" for line in lines))
                r = self.voln("-t", "1", "-i", "list.txt", *urls, cwd=cwd)
                self.assertEqual(r.returncode, status, r.stdout)
                self.assertEqual(self.finished(r.stdout), summary, r.stdout)

    def test_empty_input_file(self):
        self.write("empty.txt", b"")
        r = self.voln("-i", "empty.txt")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"No URLs found in empty.txt.\n")
        r = self.voln("-q", "-i", "empty.txt")
        self.assertEqual((r.returncode, r.stdout), (0, b""))

    def test_quota_line(self):
        r = self.voln("-t", "1", "-Q", "1k", self.big, self.missing)
        self.assertEqual(self.finished(r.stdout), ("2,000", 1), r.stdout)
        self.assertTrue(r.stdout.endswith(
            b"Downloaded: 2,000 bytes in 1 files\nDownload quota (1,024 bytes) EXCEEDED!\n"),
            r.stdout)

    def test_output_document_on_standard_output_is_quiet(self):
        r = self.voln("-O", "-", self.missing, self.ok)
        self.assertEqual(r.stdout, b"hello\n")
        self.assertEqual(r.returncode, 0)

    def test_output_document_file_collects_every_document(self):
        r = self.voln("-O", "all.out", self.ok, self.big)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.read("all.out"), b"hello\n" + b"b" * 2000)

    def test_append_flag_survives_a_later_log_file(self):
        self.write("second.log", b"old line\n")
        r = self.voln("-a", "first.log", "-o", "second.log", self.ok)
        self.assertEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.work, "first.log")))
        log = self.read("second.log")
        self.assertTrue(log.startswith(b"old line\n"), log)
        self.assertIn(b"ok.txt", log)
        self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main()
