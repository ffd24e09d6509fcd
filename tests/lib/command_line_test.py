#!/usr/bin/python3
"""The executable's command line without a display: --help and --version answer, anything else is
refused with a word on standard error, and none of it creates the application's folders."""
import os
import subprocess
import sys
import tempfile
import unittest

APP = None
VERSION = None


class CommandLineTest(unittest.TestCase):
    def run_app(self, *args):
        with tempfile.TemporaryDirectory(prefix="tallymere-cli-") as root:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY",
                                                                     "DBUS_SESSION_BUS_ADDRESS")}
            env.update({"HOME": root, "XDG_DATA_HOME": f"{root}/data", "XDG_STATE_HOME": f"{root}/state",
                        "XDG_CACHE_HOME": f"{root}/cache", "XDG_CONFIG_HOME": f"{root}/config",
                        "XDG_RUNTIME_DIR": f"{root}/runtime"})
            done = subprocess.run([APP, *args], env=env, capture_output=True, text=True, timeout=60)
            return done, sorted(os.listdir(root))

    def test_answers_and_refusals(self):
        name = os.path.basename(APP)
        cases = [
            # arguments, status, standard output starts with, standard error holds
            (["--version"], 0, f"Velmori Counter Tallymere {VERSION}\n", None),
            (["--help"], 0, f"Usage: {name} [OPTION]\n", None),
            (["-h"], 0, f"Usage: {name} [OPTION]\n", None),
            (["--automation", "--version"], 0, f"Velmori Counter Tallymere {VERSION}\n", None),
            (["--bogus"], 2, "", f"{name}: unknown option '--bogus'\n"),
            (["--version", "-x"], 2, "", f"{name}: unknown option '-x'\n"),
            (["--version=2"], 2, "", f"{name}: unknown option '--version=2'\n"),
            (["file.csv"], 2, "", f"{name}: unexpected argument 'file.csv'\n"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                done, left = self.run_app(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertTrue(done.stdout.startswith(out), done.stdout)
                if err is None:
                    self.assertEqual(done.stderr, "")
                else:
                    self.assertTrue(done.stderr.startswith(err), done.stderr)
                    self.assertIn("--help", done.stderr)
                    self.assertNotIn("GTK", done.stderr)
                self.assertEqual(left, [], "no folder of the application is made")

    def test_help_names_every_option(self):
        done, _ = self.run_app("--help")
        for option in ("--help", "--version", "--automation"):
            self.assertIn(option, done.stdout)


if __name__ == "__main__":
    APP, VERSION = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
