"""A directory tree with the awkward cases an FTP retrieval meets."""

import collections
import os
import random

FtpTree = collections.namedtuple("FtpTree", "root files dirs links")

BIG_SIZE = 1234567   # not a multiple of any buffer size


def _big_bytes(size):
    # Every byte value occurs, so text-mode conversions show up as damage.
    return random.Random(7).randbytes(size)


def tree_contents(big_size=BIG_SIZE):
    """What make_ftp_tree writes: ({relative file: bytes}, [dirs], {link: target})."""
    files = {
        "a1.txt": b"a1\n",
        "a2.txt": b"a2\n",
        "a3.txt": b"a3\n",
        "b1.txt": b"b1\n",
        "b2.txt": b"b2\n",
        "c1.dat": b"c1\n",
        "with space.txt": b"spaced out\n",
        "dir/file.txt": b"in dir\n",
        "dir/sub/deep.txt": b"deep down\n",
        "dir/sub/a9.txt": b"a9\n",
        "big.bin": _big_bytes(big_size),
    }
    dirs = ["dir", "dir/sub", "empty"]
    links = {"link.txt": "a1.txt"}
    return files, dirs, links


def make_ftp_tree(root, big_size=BIG_SIZE):
    """Writes the tree under `root` (created if needed); returns an FtpTree.

    The files are regular and world-readable (a server that drops its
    privileges must still read them); `link.txt` is a relative symbolic link
    to a1.txt and `empty` an empty directory. `files` maps each regular
    file's path relative to the root ('/' separated) to its bytes.
    """
    files, dirs, links = tree_contents(big_size)
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)
    for d in dirs:
        path = os.path.join(root, *d.split("/"))
        os.makedirs(path, exist_ok=True)
        os.chmod(path, 0o755)
    for name, data in files.items():
        path = os.path.join(root, *name.split("/"))
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
    for name, target in links.items():
        os.symlink(target, os.path.join(root, *name.split("/")))
    return FtpTree(os.path.abspath(root), files, dirs, links)
