"""Files the package writes itself appear only when complete, as the module's own files do.

The new file is written under a temporary name (``.veltrax-tmp-XXXXXX``) beside the file that a
chain of symbolic links at the target ends at, synced, renamed over it, and the directory synced
after. Temporaries older than a day that a killed writer left there (the module's private
directories of that name included) are removed after a successful write.
"""
from __future__ import annotations

import contextlib
import errno
import os
import random
import shutil
import stat
import string
import time
from collections.abc import Iterator

TEMP_PREFIX = ".veltrax-tmp-"
_TEMP_RANDOM = 6  # mkstemp's XXXXXX
_STALE_TEMP_AGE = 24 * 60 * 60  # seconds
_MAX_LINKS = 40

__all__ = ["TEMP_PREFIX", "replacing"]


@contextlib.contextmanager
def replacing(path: str | os.PathLike[str]) -> Iterator[str]:
    """Yields a temporary name to write the new file under; when the block ends without an
    exception the file replaces the one at ``path``, otherwise it is removed and ``path`` stays
    as it was. A replaced file keeps its permissions; a new one gets a plain create's (0o666
    less the umask). Errors name ``path``, never the temporary."""
    target = os.fspath(path)
    final = _resolve_links(target)
    if os.path.isdir(final):
        # Found before the work rather than at the rename, and named as given.
        raise IsADirectoryError(errno.EISDIR, "unable to replace the file: " + os.strerror(errno.EISDIR), target)
    directory = os.path.dirname(os.path.abspath(final))
    tmp = _make_temporary(directory)
    try:
        yield tmp
        if os.path.isfile(final):
            os.chmod(tmp, os.stat(final).st_mode & 0o7777)
        _fsync_path(tmp)
        try:
            os.replace(tmp, final)
        except OSError as e:
            raise type(e)(e.errno, f"unable to replace the file: {e.strerror}", target) from None
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(tmp)
        raise
    with contextlib.suppress(OSError):  # file systems that cannot sync a directory
        _fsync_path(directory, os.O_RDONLY | os.O_DIRECTORY)
    _remove_stale_temporaries(directory)


def _remove_stale_temporaries(directory: str) -> None:
    """Only files and private directories of this user, with exactly the temporary name, are
    removed; links are never followed."""
    now = time.time()
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for name in names:
        if len(name) != len(TEMP_PREFIX) + _TEMP_RANDOM or not name.startswith(TEMP_PREFIX):
            continue
        path = os.path.join(directory, name)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if st.st_uid != os.geteuid() or now - st.st_mtime < _STALE_TEMP_AGE:
            continue
        with contextlib.suppress(OSError):
            if stat.S_ISREG(st.st_mode):
                os.unlink(path)
            elif stat.S_ISDIR(st.st_mode):
                shutil.rmtree(path)


def _resolve_links(path: str) -> str:
    """The file a chain of symbolic links at `path` ends at (a dangling link's
    target is created; a loop raises the OS's error)."""
    for _ in range(_MAX_LINKS):
        if not os.path.islink(path):
            return path
        link = os.readlink(path)
        path = link if os.path.isabs(link) else os.path.join(os.path.dirname(path), link)
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def _make_temporary(directory: str) -> str:
    """A new empty file named as mkstemp's ``.veltrax-tmp-XXXXXX`` in `directory`, created
    with 0o666 so that the OS applies the umask."""
    letters = string.ascii_letters + string.digits
    for _ in range(1000):
        name = os.path.join(directory, TEMP_PREFIX + "".join(random.choices(letters, k=_TEMP_RANDOM)))
        try:
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
        except FileExistsError:
            continue
        return name
    raise FileExistsError(errno.EEXIST, "no free temporary name", directory)


def _fsync_path(path: str, flags: int = os.O_RDONLY) -> None:
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
