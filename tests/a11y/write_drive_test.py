"""The window "Write to USB drive" of the real program, read through the
accessibility bus and driven with the keyboard alone: File > "Write image
file to USB drive..." with F10, the image typed into the file chooser, the
drive chosen in the list, the question answered, and the end read out. The
drives come from the fake UDisks2 service on a bus of the test's own, which
the program takes for the system bus."""

import os
import subprocess
import tempfile
import time
import unittest

import gi
import pyatspi

gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib  # noqa: E402

from a11y_session import Program, describe, dump, find, find_all, problems_with_names, wait_for, walk  # noqa: E402

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support', 'fake_udisks.py')
WRITE_TITLE = 'Write to USB drive'
CHOOSER_TITLE = 'Choose the image to write'
DRIVE_SIZE = 64 << 20
WRITTEN = 'Written and verified. You can remove the drive.'


class FakeDrives:
    """A bus of its own with the fake UDisks2 service on it."""

    def __init__(self):
        self.bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                                    stdout=subprocess.PIPE, text=True)
        self.address = self.bus.stdout.readline().strip()
        self.fake = subprocess.Popen(['/usr/bin/python3', FAKE, '--address', self.address], stdout=subprocess.PIPE,
                                     text=True)
        if self.fake.stdout.readline().strip() != 'ready':
            raise AssertionError('the fake UDisks2 service did not start')
        self.connection = Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def call(self, method, parameters):
        return self.connection.call_sync('org.freedesktop.UDisks2', '/org/korvela/FakeUDisks',
                                         'org.korvela.FakeUDisks', method, parameters, None,
                                         Gio.DBusCallFlags.NONE, -1, None)

    def add_drive(self, name, vendor, model, size, target):
        drive = {'Vendor': GLib.Variant('s', vendor), 'Model': GLib.Variant('s', model),
                 'Size': GLib.Variant('t', size)}
        block = {'Device': GLib.Variant('s', f'/dev/{name}'), 'Target': GLib.Variant('s', target)}
        return self.call('AddDrive', GLib.Variant('(sa{sv}a{sv})', (name, drive, block))).unpack()

    def remove(self, path):
        self.call('RemoveObject', GLib.Variant('(o)', (path,)))

    def calls(self):
        return [method for method, _, _ in self.call('Calls', None).unpack()[0]]

    def stop(self):
        self.connection.close_sync(None)
        for process in (self.fake, self.bus):
            process.terminate()
            process.wait(timeout=10)


class WriteDriveWindow(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix='korvela-a11y-write-')
        cls.image = os.path.join(cls.folder, 'debian-live.img')
        cls.image_bytes = os.urandom((3 << 20) + 512)
        with open(cls.image, 'wb') as image:
            image.write(cls.image_bytes)
        cls.target = os.path.join(cls.folder, 'stick')
        with open(cls.target, 'wb') as stick:
            stick.truncate(DRIVE_SIZE)
        cls.drives = FakeDrives()
        cls.drive, _ = cls.drives.add_drive('sdb', 'SanDisk', 'Ultra', DRIVE_SIZE, cls.target)
        cls.program = Program(env={'DBUS_SYSTEM_BUS_ADDRESS': cls.drives.address}).start()
        wait_for(lambda: '/download.php' in cls.program.server.requests)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.drives.stop()
        subprocess.run(['rm', '-rf', cls.folder], check=False)

    def focused_in(self, frame_title):
        """The object with the keyboard focus inside one window: without a
        window manager no window is the active one."""
        def find_focus():
            frame = self.program.frame(frame_title)
            for node, _ in walk(frame) if frame else []:
                if node.getState().contains(pyatspi.STATE_FOCUSED):
                    return node
            return None
        return wait_for(find_focus, timeout=5)

    def window(self):
        return wait_for(lambda: self.program.frame(WRITE_TITLE), timeout=20)

    def test_1_the_file_menu_opens_the_window_from_the_keyboard_and_every_control_says_what_it_is(self):
        # F10 opens File on "close"; the next item writes an image.
        self.program.keys('F10', 'Down', 'Return')
        chooser = wait_for(lambda: self.program.frame(CHOOSER_TITLE), timeout=20)
        self.assertIsNotNone(chooser, 'File > Write image file to USB drive... opened no file chooser')
        chooser_window = self.program.x_window(CHOOSER_TITLE)
        self.program.keys('ctrl+l', window=chooser_window)
        self.program.type(self.image)
        time.sleep(0.5)
        self.program.keys('Return', window=chooser_window)
        window = self.window()
        self.assertIsNotNone(window, 'choosing the image did not open the window "Write to USB drive"')
        self.assertEqual(problems_with_names(window), [], dump(window))

        drives = find(window, pyatspi.ROLE_LIST, 'Drives')
        self.assertIsNotNone(drives, dump(window))
        rows = lambda: [row.name for row in find_all(self.program.frame(WRITE_TITLE), pyatspi.ROLE_LIST_ITEM)]
        self.assertEqual(wait_for(rows, timeout=10), ['SanDisk Ultra, 67.1 MB'], dump(window))
        self.assertIsNotNone(find(window, pyatspi.ROLE_PUSH_BUTTON, 'Write'), dump(window))
        self.assertIsNotNone(find(window, pyatspi.ROLE_PUSH_BUTTON, 'Close'), dump(window))

        # A drive plugged in shows at once, and goes when it is pulled out.
        other, _ = self.drives.add_drive('sdc', 'Kingston', 'DataTraveler', 4_000_000_000, '/nonexistent')
        self.assertTrue(wait_for(lambda: rows() == ['SanDisk Ultra, 67.1 MB', 'Kingston DataTraveler, 4.0 GB'],
                                 timeout=10), rows())
        self.drives.remove(other)
        self.assertTrue(wait_for(lambda: rows() == ['SanDisk Ultra, 67.1 MB'], timeout=10), rows())

    def test_2_the_drive_is_written_from_the_keyboard_and_the_end_is_read_out(self):
        window = self.window()
        write_window = self.program.x_window(WRITE_TITLE)
        stops = []
        for _ in range(12):
            focused = self.focused_in(WRITE_TITLE)
            if focused is not None and focused.getRole() == pyatspi.ROLE_LIST_ITEM:
                break
            stops.append(describe(focused) if focused else None)
            self.program.keys('Tab', window=write_window)
        self.assertEqual(focused.name, 'SanDisk Ultra, 67.1 MB', f'Tab never reached the drive: {stops}')
        # Enter on a drive writes to it, after the question.
        self.program.keys('Return', window=write_window)
        question = wait_for(lambda: self.program.frame('Erase the drive?'), timeout=10)
        self.assertIsNotNone(question, 'Enter on the drive asked nothing')
        self.assertEqual(problems_with_names(question), [], dump(question))
        texts = [node.name for node in find_all(question, pyatspi.ROLE_LABEL)]
        self.assertIn('Erase SanDisk Ultra (67.1 MB)?\n\nEverything on the drive will be lost.', texts, dump(question))
        self.assertEqual(describe(self.focused_in('Erase the drive?')), "push button 'Cancel'",
                         'Enter alone must not erase the drive')
        self.assertEqual(self.drives.calls(), [], 'nothing is touched before the answer')
        question_window = self.program.x_window('Erase the drive?')
        self.program.keys('Tab', window=question_window)
        self.assertEqual(describe(self.focused_in('Erase the drive?')), "push button 'Erase and write'")
        self.program.keys('Return', window=question_window)

        def ended():
            frame = self.program.frame(WRITE_TITLE)
            return frame and any(node.name == WRITTEN for node in find_all(frame, pyatspi.ROLE_LABEL))
        self.assertTrue(wait_for(ended, timeout=60), dump(self.program.frame(WRITE_TITLE)))
        with open(self.target, 'rb') as stick:
            self.assertEqual(stick.read(len(self.image_bytes)), self.image_bytes)
        self.assertEqual(self.drives.calls(), ['OpenDevice', 'Rescan', 'PowerOff'])
        # The focus is on Close, which reads the outcome too; Escape closes.
        focused = self.focused_in(WRITE_TITLE)
        self.assertEqual(describe(focused), "push button 'Close'")
        self.assertEqual(focused.description, WRITTEN)
        self.program.keys('Escape', window=write_window)
        self.assertTrue(wait_for(lambda: not self.program.frame(WRITE_TITLE), timeout=10))


if __name__ == '__main__':
    unittest.main()
