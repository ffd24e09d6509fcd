#!/usr/bin/python3
"""The application started on a database file it cannot use (not a database, or made by a newer
version): the window tells the user in a native message dialog which file, why, and that this run's
samples are lost at exit. A normal
start shows no dialog. The dialog is read through the accessibility bus (AT-SPI), as a screen
reader would read it; the buses and the registry are private to the test."""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = None
TITLE = "Velmori Counter Tallymere v0.1.3"
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    """A dbus-daemon of its own, with no services to start."""

    def __init__(self, root, kind):
        conf = os.path.join(root, kind + ".conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG.format(kind=kind, path=os.path.join(root, kind + "_socket")))
        self.proc = subprocess.Popen(["/usr/bin/dbus-daemon", f"--config-file={conf}", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError(f"the {kind} bus did not start")

    def close(self):
        harness.stop(self.proc)
        self.proc.stdout.close()


class Accessibility:
    """A session bus, an accessibility bus and the AT-SPI registry, all private."""

    def __init__(self, display):
        self.root = tempfile.mkdtemp(prefix="tallymere-a11y-")
        self.session = PrivateBus(self.root, "session")
        self.a11y = PrivateBus(self.root, "accessibility")
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.session.address, "AT_SPI_BUS_ADDRESS": self.a11y.address}
        self.registry = subprocess.Popen(["/usr/libexec/at-spi2-registryd"],
                                         env={**os.environ, **self.env, "DISPLAY": display.name},
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # This process reads the tree: AT-SPI takes its bus from the environment when first used.
        os.environ.update(self.env)
        os.environ["DISPLAY"] = display.name
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        self.atspi = Atspi

    def application(self, name):
        desktop = self.atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == name:
                return app
        return None

    def find(self, node, role):
        """Every descendant of `node` with the role name `role`, depth first."""
        out = []
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is None:
                continue
            if child.get_role_name() == role:
                out.append(child)
            out.extend(self.find(child, role))
        return out

    def alerts(self):
        app = self.application("velmori-tallymere")
        if app is None:
            return None
        return [c for c in (app.get_child_at_index(i) for i in range(app.get_child_count()))
                if c is not None and c.get_role_name() == "alert"]

    def close(self):
        harness.stop(self.registry)
        self.a11y.close()
        self.session.close()
        shutil.rmtree(self.root, ignore_errors=True)


class MemoryFallbackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = harness.Display()
        cls.a11y = Accessibility(cls.display)

    @classmethod
    def tearDownClass(cls):
        cls.a11y.close()
        cls.display.close()

    def start(self, prepare=None):
        env = harness.AppEnv(self.display)
        self.addCleanup(env.close)
        if prepare:
            prepare(env)
        env.env.update(self.a11y.env)
        env.env.pop("NO_AT_BRIDGE", None)
        app = subprocess.Popen([APP], env=env.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def end():
            below = harness.descendants(app.pid)
            harness.stop(app)
            harness.kill_pids(below)
        self.addCleanup(end)
        harness.wait_for(lambda: TITLE in harness.window_names(self.display.name), what="window title")
        harness.wait_for(lambda: self.a11y.application("velmori-tallymere") is not None, what="accessible application")
        return app, env

    def test_1_a_normal_start_shows_no_dialog(self):
        self.start()
        time.sleep(1.5)
        self.assertEqual(self.a11y.alerts(), [])

    def test_2_an_unusable_file_is_told_in_the_window(self):
        data = {}

        def junk_database(env):
            data["file"] = env.data_file("tallymere.db")
            os.makedirs(os.path.dirname(data["file"]))
            with open(data["file"], "wb") as f:
                f.write(b"x" * 8192)

        app, _ = self.start(junk_database)
        alerts = harness.wait_for(self.a11y.alerts, what="the warning dialog")
        self.assertEqual(len(alerts), 1)
        labels = [label.get_name() for label in self.a11y.find(alerts[0], "label")]
        self.assertEqual(labels[0], "数据库文件无法使用，本次运行的数据只保存在内存中")
        detail = labels[1]
        self.assertIn("文件：" + data["file"] + "\n原因：file is not a database\n", detail)
        self.assertIn("本次运行的样本将在应用退出时丢失。", detail)
        self.assertIn(f"The database file {data['file']} cannot be used (file is not a database).", detail)
        self.assertIn("this run's samples are lost when the application ends", detail)
        # The file is left as it was.
        with open(data["file"], "rb") as f:
            self.assertEqual(f.read(), b"x" * 8192)

        # OK closes the dialog; the application goes on.
        buttons = self.a11y.find(alerts[0], "push button")
        self.assertEqual([b.get_name() for b in buttons], ["OK"])
        self.assertTrue(self.a11y.atspi.Action.do_action(buttons[0], 0))
        harness.wait_for(lambda: self.a11y.alerts() == [], what="the dialog gone")
        self.assertIsNone(app.poll())
        self.assertIn(TITLE, harness.window_names(self.display.name))

    def test_3_a_file_of_a_newer_version_is_named_and_left_unchanged(self):
        data = {}

        def newer_database(env):
            data["file"] = env.data_file("tallymere.db")
            os.makedirs(os.path.dirname(data["file"]))
            db = sqlite3.connect(data["file"])
            db.executescript("CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version = 999;")
            db.close()
            with open(data["file"], "rb") as f:
                data["bytes"] = f.read()

        self.start(newer_database)
        alerts = harness.wait_for(self.a11y.alerts, what="the warning dialog")
        labels = [label.get_name() for label in self.a11y.find(alerts[0], "label")]
        self.assertEqual(labels[0], "数据库文件无法使用，本次运行的数据只保存在内存中")
        self.assertIn("文件：" + data["file"] + "\n原因：该文件由更新版本的应用创建（数据库版本 999），本版本不会修改它", labels[1])
        self.assertIn(f"The database file {data['file']} was made by a newer version of the application "
                      "(database version 999): this version leaves it unchanged.", labels[1])
        with open(data["file"], "rb") as f:
            self.assertEqual(f.read(), data["bytes"])
        beside = [n for n in os.listdir(os.path.dirname(data["file"])) if n.startswith("tallymere.db-")]
        self.assertEqual(beside, [], "no journal or WAL file")


if __name__ == "__main__":
    opts = harness.options()
    APP = opts.app
    harness.run_tests(opts)
