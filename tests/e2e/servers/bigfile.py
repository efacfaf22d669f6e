"""Files larger than 4 GiB that take no disk space."""

import os


def make_sparse(path, size, tail=b""):
    """Makes `path` a sparse file of `size` bytes ending in the bytes `tail`.

    Everything before the tail reads as zero bytes and occupies no blocks.
    """
    if size < len(tail):
        raise ValueError("size %d is smaller than the tail (%d bytes)" % (size, len(tail)))
    d = os.path.dirname(path)
    if d:
        os.makedirs(d, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
        if tail:
            f.seek(size - len(tail))
            f.write(tail)
    return path
