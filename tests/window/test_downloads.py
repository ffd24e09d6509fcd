#!/usr/bin/python3
"""The page's own downloads in the real window, saved through the real save dialog over a file
that exists: a complete download replaces it (keeping its mode), a download that fails on a full
disk leaves it as it was, and neither leaves a temporary file in the folder."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = None
TITLE = "保存文件"
OLD = b"old,bytes\r\n1,2\r\n"

# A download of the page's own object, as the fallback CSV is saved: `size` bytes of "x" after
# the text `head`.
DOWNLOAD = """
const [head, size] = arguments;
const url = URL.createObjectURL(new Blob([head, new Uint8Array(size).fill(120)], {type: 'text/csv'}));
const a = document.createElement('a'); a.href = url; a.download = 'ble-tallymere-export.csv';
a.rel = 'noopener'; document.body.appendChild(a); a.click(); a.remove();
setTimeout(() => URL.revokeObjectURL(url), 30000);
return true;
"""


class DownloadsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = harness.Display()
        cls.env = harness.AppEnv(cls.display)
        cls.session = harness.Session(APP, cls.env.env)
        harness.wait_mounted(cls.session)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.display.close()
        cls.env.close()

    def save_over(self, path):
        """Types `path` into the save dialog, confirms it, and answers the question whether to replace
        the file that is there."""
        harness.FileChooser(self.display.name).choose(TITLE, path, replace=True)

    def folder(self):
        root = tempfile.mkdtemp(dir=self.env.root)
        target = os.path.join(root, "export.csv")
        with open(target, "wb") as f:
            f.write(OLD)
        return root, target

    def test_a_complete_download_replaces_the_file(self):
        root, target = self.folder()
        os.chmod(target, 0o640)
        self.assertTrue(self.session.execute(DOWNLOAD, "a,b\r\n", 3))
        self.save_over(target)
        def saved():
            with open(target, "rb") as f:
                return f.read() == b"a,b\r\nxxx"
        harness.wait_for(saved, what="the download saved")
        self.assertEqual(os.stat(target).st_mode & 0o7777, 0o640)
        self.assertEqual(os.listdir(root), ["export.csv"])

    @unittest.skipUnless(os.geteuid() == 0, "mounts a small file system")
    def test_a_download_that_fails_on_a_full_disk_keeps_the_old_file(self):
        root, target = self.folder()
        os.remove(target)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", root], check=True)
        self.addCleanup(lambda: subprocess.run(["umount", "-l", root], check=False))
        with open(target, "wb") as f:
            f.write(OLD)
        # All but a few blocks taken.
        fd = os.open(os.path.join(root, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 4096) == 4096:
                pass
        except OSError:
            pass
        os.ftruncate(fd, os.fstat(fd).st_size - 16384)
        os.close(fd)
        before = os.stat(root).st_mtime_ns

        self.assertTrue(self.session.execute(DOWNLOAD, "a,b\r\n", 1 << 20))
        self.save_over(target)
        # The download's file came and went; the folder holds what it held, the old file unchanged.
        harness.wait_for(lambda: os.stat(root).st_mtime_ns != before and sorted(os.listdir(root)) == ["export.csv",
                                                                                                       "filler"],
                         what="the failed download cleaned up")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), OLD)
        self.assertEqual(self.session.invoke("get_log_enabled"), ("ok", True))


if __name__ == "__main__":
    opts = harness.options()
    APP = opts.app
    harness.run_tests(opts)
