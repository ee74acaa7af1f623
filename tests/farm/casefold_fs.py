"""A case-insensitive folder for the farm tests, as exFAT, SMB or a case-folding
mount gives one: a FUSE passthrough of a backing folder in which a name finds the
entry whose name matches it but for case, and a new entry keeps the case it was
made with.

    python3 casefold_fs.py <backing folder> <mount point>

Runs in the foreground until it is unmounted or given SIGINT or SIGTERM; the test
stops it by its pid. Needs python3-fusepy and libfuse2 (fusermount).
"""

import errno
import os
import sys

try:
    import fusepy as fuse
except ImportError:
    import fuse


class CaseFold(fuse.Operations):
    # Times in nanoseconds, as the backing folder keeps them.
    use_ns = True

    def __init__(self, root):
        self.root = os.path.realpath(root)

    def _real(self, path, create=False):
        """The backing path of a mounted path, each name matched without case.
        The last name may be new (create): it then keeps its own case."""
        real = self.root
        names = [n for n in path.split("/") if n]
        for i, name in enumerate(names):
            try:
                entries = os.listdir(real)
            except OSError:
                entries = []
            match = name if name in entries else None
            if match is None:
                folded = name.casefold()
                match = next((e for e in entries if e.casefold() == folded), None)
            if match is None:
                if create and i == len(names) - 1:
                    match = name
                else:
                    raise fuse.FuseOSError(errno.ENOENT)
            real = os.path.join(real, match)
        return real

    def _new(self, path):
        return self._real(path, create=True)

    def getattr(self, path, fh=None):
        st = os.lstat(self._real(path))
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
                "st_atime", "st_mtime", "st_ctime")
        attrs = {k: getattr(st, k) for k in keys}
        attrs.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns,
                     st_ctime=st.st_ctime_ns, st_ino=st.st_ino)
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._real(path))

    def readlink(self, path):
        return os.readlink(self._real(path))

    def access(self, path, amode):
        if not os.access(self._real(path), amode):
            raise fuse.FuseOSError(errno.EACCES)

    def statfs(self, path):
        sv = os.statvfs(self._real(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")
        return {k: getattr(sv, k) for k in keys}

    def chmod(self, path, mode):
        os.chmod(self._real(path), mode)

    def chown(self, path, uid, gid):
        os.lchown(self._real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._real(path), ns=times, follow_symlinks=False)

    def truncate(self, path, length, fh=None):
        os.truncate(self._real(path), length)

    def mkdir(self, path, mode):
        os.mkdir(self._new(path), mode)

    def rmdir(self, path):
        os.rmdir(self._real(path))

    def unlink(self, path):
        os.unlink(self._real(path))

    def symlink(self, target, source):
        os.symlink(source, self._new(target))

    def link(self, target, source):
        os.link(self._real(source), self._new(target))

    def rename(self, old, new):
        os.rename(self._real(old), self._new(new))

    def open(self, path, flags):
        return os.open(self._real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._new(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)


def main():
    backing, mountpoint = sys.argv[1:3]
    # libfuse takes SIGINT, SIGTERM and SIGHUP (where they are at their default, so
    # no handler of Python's here): it leaves its loop and unmounts.
    # No caching of names or attributes by the kernel: each name is looked up here,
    # so that both spellings of a file always agree, as on a real such folder.
    fuse.FUSE(CaseFold(backing), mountpoint, foreground=True, nothreads=True,
              use_ino=True, default_permissions=True, entry_timeout=0,
              attr_timeout=0, negative_timeout=0)


if __name__ == "__main__":
    main()
