"""The real program read through the accessibility bus as a screen reader
reads it: the catalogue's rows, the names of every control and picture, the
authentication dialog's edits and the downloads window's rows, also after a
restart."""

import base64
import os
import re
import time
import unittest

import pyatspi

from a11y_session import CATALOGUE, CATEGORIES, MAIN_TITLE, Program, dump, find, find_all, problems_with_names, \
    reads, text_of, wait_for

USER, PASSWORD = 'reader', 'secret'
FILE_NAME = 'korvela-test.iso'
# What the downloads window shows while its list is empty, and only then.
NO_DOWNLOADS = 'No downloads yet.'


def protected_download(handler):
    """The first page asks for credentials, then hands over an image file."""
    expected = 'Basic ' + base64.b64encode(f'{USER}:{PASSWORD}'.encode()).decode()
    if handler.headers.get('Authorization') != expected:
        body = b'credentials needed'
        handler.send_response(401)
        handler.send_header('WWW-Authenticate', 'Basic realm="Korvela tests"')
    else:
        body = b'\0' * 65536
        handler.send_response(200)
        handler.send_header('Content-Disposition', f'attachment; filename="{FILE_NAME}"')
        handler.send_header('Content-Type', 'application/octet-stream')
    handler.send_header('Content-Length', str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class ScreenReader(unittest.TestCase):
    """One run of the program, read in the order a user meets it: the
    credentials the first page asks for, the download it then starts, and
    the main window."""

    @classmethod
    def setUpClass(cls):
        cls.program = Program(routes={'/download.php': protected_download}).start()
        # Tall enough for every catalogue row to be on screen at once.
        cls.program.resize(1105, 950)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def test_1_authentication_dialog_edits_are_named_by_their_labels(self):
        dialog = wait_for(lambda: self.program.frame('User authentication'))
        self.assertIsNotNone(dialog, 'no authentication dialog on the bus')
        # This toolkit version reads the masked edit as a text too.
        edits = wait_for(lambda: [node for node in find_all(dialog, pyatspi.ROLE_TEXT)
                                  + find_all(dialog, pyatspi.ROLE_PASSWORD_TEXT)])
        self.assertEqual(len(edits), 2, dump(dialog))
        username, password = edits
        self.assertEqual(username.name, 'Username')
        self.assertEqual(password.name, 'Password')
        for edit, label in ((username, 'Username'), (password, 'Password')):
            targets = [target.name or text_of(target)
                       for relation in edit.getRelationSet()
                       if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY
                       for target in (relation.getTarget(i) for i in range(relation.getNTargets()))]
            self.assertIn(label, targets, f'{label} edit is not labelled by its label')
        self.assertEqual(problems_with_names(dialog), [], dump(dialog))
        buttons = {button.name for button in find_all(dialog, pyatspi.ROLE_PUSH_BUTTON)}
        self.assertLessEqual({'Ok', 'Cancel'}, buttons)
        # Each button is reported at its place in the button panel, 120 x 25.
        # (A failure here leaves the dialog to be answered below all the same.)
        panel = find(dialog, pyatspi.ROLE_PANEL, 'Answer')
        for name, x in (('Ok', 40), ('Cancel', 377)):
            with self.subTest(button=name):
                origin = panel.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
                box = find(panel, pyatspi.ROLE_PUSH_BUTTON, name).queryComponent().getExtents(pyatspi.WINDOW_COORDS)
                self.assertEqual((box.x - origin.x, box.y - origin.y, box.width, box.height), (x, 5, 120, 25))

        # Answer it from the keyboard, as a screen reader user would.
        # Tab to the user name edit: keys go to the focused window whatever
        # other windows cover it on the display.
        dialog_window = self.program.x_window('User authentication')
        for _ in range(5):
            if wait_for(lambda: username.getState().contains(pyatspi.STATE_FOCUSED), timeout=1):
                break
            self.program.keys('Tab', window=dialog_window)
        self.assertTrue(username.getState().contains(pyatspi.STATE_FOCUSED), 'Tab never reached the user name')
        self.program.type(USER)
        self.program.keys('Tab', window=dialog_window)
        self.program.type(PASSWORD)
        self.assertEqual(text_of(username), USER)
        self.program.keys('Return', window=dialog_window)

    def test_2_downloads_row_reads_name_state_progress_and_verdict(self):
        window = wait_for(lambda: self.program.frame('Downloads'), timeout=30)
        self.assertIsNotNone(window, f'the downloads window never opened; requests {self.program.server.requests}, '
                             f'windows {[child.name for child in self.program.app if child is not None]}')
        downloads = wait_for(lambda: find(window, pyatspi.ROLE_LIST, 'Downloads'))
        self.assertIsNotNone(downloads, dump(window))

        def finished_row():
            for row in downloads:
                if row.name == f'{FILE_NAME}, Completed, 100 %' and row.description:
                    return row
            return None

        row = wait_for(finished_row, timeout=30)
        self.assertIsNotNone(row, dump(window))
        # The checksum verdict, then the signature's.
        self.assertIn(row.description.split('. ')[0],
                      ('No published checksum found', 'SHA-256 verified', 'SHA-256 mismatch'))
        progress = find(row, pyatspi.ROLE_PROGRESS_BAR)
        self.assertIsNotNone(progress, dump(row))
        value = progress.queryValue()
        self.assertAlmostEqual(value.currentValue, value.maximumValue)
        self.assertEqual(problems_with_names(window), [], dump(window))
        self.assertFalse(reads(window, NO_DOWNLOADS), dump(window))

    def test_3_catalogue_rows_are_read_in_order_with_their_texts(self):
        main = self.program.frame(MAIN_TITLE)
        catalogue = find(main, pyatspi.ROLE_LIST, 'Catalogue')
        self.assertIsNotNone(catalogue, dump(main))
        rows = [child for child in catalogue if child.getRole() == pyatspi.ROLE_LIST_ITEM]
        self.assertEqual([row.name for row in rows], CATALOGUE, dump(catalogue))
        for index, row in enumerate(rows):
            with self.subTest(row=row.name):
                texts = [text_of(node) for node in find_all(row, pyatspi.ROLE_LABEL)]
                self.assertIn(row.name, texts)
                states = row.getState()
                self.assertEqual(states.contains(pyatspi.STATE_EXPANDED), index in CATEGORIES)
                self.assertEqual(states.contains(pyatspi.STATE_EXPANDABLE), index in CATEGORIES)

    def test_4_no_control_or_picture_is_named_after_its_class(self):
        main = self.program.frame(MAIN_TITLE)
        self.assertEqual(problems_with_names(main), [], dump(main))
        header = find(main, pyatspi.ROLE_PANEL, 'Header')
        self.assertIsNotNone(header, dump(main))
        named = {(node.getRoleName(), node.name) for node in find_all(header, pyatspi.ROLE_PUSH_BUTTON)}
        self.assertLessEqual({('push button', 'Download'), ('push button', 'Únete ahora')}, named)
        self.assertIsNotNone(find(header, pyatspi.ROLE_LINK))
        status = find(main, pyatspi.ROLE_PANEL, 'Status bar')
        self.assertIsNotNone(status, dump(main))
        self.assertEqual(len(find_all(status, pyatspi.ROLE_LABEL)), 2)

    def test_5_theme_question_is_named(self):
        main = self.program.frame(MAIN_TITLE)
        button = find(main, pyatspi.ROLE_PUSH_BUTTON, 'Go dark theme')
        self.assertIsNotNone(button, dump(main))
        before = {child.name for child in self.program.app}
        button.queryAction().doAction(0)
        question = wait_for(lambda: next((child for child in self.program.app
                                          if child is not None and child.name not in before), None))
        self.assertIsNotNone(question, 'no question came up')
        self.assertEqual(problems_with_names(question), [], dump(question))
        buttons = find_all(question, pyatspi.ROLE_PUSH_BUTTON)
        self.assertTrue(buttons)
        for button in buttons:
            captions = [text_of(label) for label in find_all(button, pyatspi.ROLE_LABEL)]
            self.assertEqual([button.name], captions, 'a button is read as its caption, once')


class SlowImage:
    """A large image served slowly from any offset, and a first page that
    heads for it once, when the test says so."""

    NAME = 'slow.iso'
    SIZE = 64 * 1024 * 1024
    BLOCK = bytes(range(256)) * 256

    def __init__(self):
        self.go = False
        self.routes = {'/download.php': self.first_page, '/go': self.answer_go, f'/{self.NAME}': self.image}

    def first_page(self, handler):
        body = (b'<html><head><title>vendor</title></head><body><p>vendor</p><script>'
                b'setInterval(function () { fetch("/go").then(function (r) { return r.text(); })'
                b'.then(function (t) { if (t === "yes") location.href = "/slow.iso"; }); }, 300);'
                b'</script></body></html>')
        self._send(handler, 200, body, 'text/html')

    def answer_go(self, handler):
        answer, self.go = (b'yes' if self.go else b'no'), False
        self._send(handler, 200, answer, 'text/plain')

    def image(self, handler):
        start = 0
        ranged = re.fullmatch(r'bytes=(\d+)-', handler.headers.get('Range', ''))
        if ranged:
            start = int(ranged.group(1))
            handler.send_response(206)
            handler.send_header('Content-Range', f'bytes {start}-{self.SIZE - 1}/{self.SIZE}')
        else:
            handler.send_response(200)
        handler.send_header('ETag', '"slow-1"')
        handler.send_header('Content-Type', 'application/octet-stream')
        handler.send_header('Content-Length', str(self.SIZE - start))
        handler.end_headers()
        try:
            for offset in range(start, self.SIZE, len(self.BLOCK)):
                handler.wfile.write(self.BLOCK[:self.SIZE - offset])
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass

    @staticmethod
    def _send(handler, status, body, kind):
        handler.send_response(status)
        handler.send_header('Content-Type', kind)
        handler.send_header('Cache-Control', 'no-store')
        handler.send_header('Content-Length', str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)


class DownloadsAcrossARestart(unittest.TestCase):
    """The downloads window with an empty list, with a download, and after the
    program was killed during that download and started again."""

    @classmethod
    def setUpClass(cls):
        cls.image = SlowImage()
        cls.program = Program(routes=cls.image.routes).start()

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def downloads_window(self):
        window = wait_for(lambda: self.program.frame('Downloads'), timeout=30)
        self.assertIsNotNone(window, f'no downloads window; windows {[c.name for c in self.program.app if c]}')
        return window

    def test_1_an_empty_list_is_read_as_empty(self):
        main = self.program.frame(MAIN_TITLE)
        header = find(main, pyatspi.ROLE_PANEL, 'Header')
        find(header, pyatspi.ROLE_PUSH_BUTTON, 'Download').queryAction().doAction(0)
        window = self.downloads_window()
        self.assertTrue(wait_for(lambda: reads(window, NO_DOWNLOADS)), dump(window))

    def test_2_a_list_with_a_download_is_not_read_as_empty(self):
        window = self.downloads_window()
        self.image.go = True
        downloads = find(window, pyatspi.ROLE_LIST, 'Downloads')
        self.assertIsNotNone(downloads, dump(window))
        row = wait_for(lambda: next((r for r in downloads if (r.name or '').startswith(SlowImage.NAME + ', ')), None))
        self.assertIsNotNone(row, dump(window))
        self.assertTrue(wait_for(lambda: not reads(window, NO_DOWNLOADS), timeout=3), dump(window))

        # The program dies once the download's state vouches for some data.
        state = os.path.join(self.program.downloads, '.korvela-partial', SlowImage.NAME + '.part.state')

        def vouched():
            with open(state) as text:
                return re.search(r'^vouched=[1-9]', text.read(), re.MULTILINE)

        self.assertTrue(wait_for(vouched, timeout=20), f'no state with data at {state}')
        self.program.kill()

    def test_3_the_next_start_opens_the_window_with_the_unfinished_download(self):
        self.program.kill()  # still running when the step before failed
        self.program.start()
        # Nobody asks for it: the window comes up with the main window.
        window = self.downloads_window()
        downloads = find(window, pyatspi.ROLE_LIST, 'Downloads')
        self.assertIsNotNone(downloads, dump(window))
        row = wait_for(lambda: next((r for r in downloads if (r.name or '').startswith(SlowImage.NAME + ', ')), None))
        self.assertIsNotNone(row, dump(window))
        self.assertIn('Paused', row.name)
        self.assertFalse(reads(window, NO_DOWNLOADS), dump(window))
        self.assertEqual(problems_with_names(window), [], dump(window))


def newer_version(handler):
    body = b'[UPDATES]\nver_final=9.9\n'
    handler.send_response(200)
    handler.send_header('Content-Type', 'text/plain')
    handler.send_header('Content-Length', str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class UpdatePrompt(unittest.TestCase):
    """A run whose update file names a newer version: the prompt it shows."""

    def test_prompt_is_named_and_answered(self):
        program = Program(routes={'/tamberlo/ini_updates/main/korvela_downloader.ini': newer_version}).start()
        try:
            prompt = wait_for(lambda: program.frame('Information'), timeout=30)
            self.assertIsNotNone(prompt, 'no update prompt came up')
            self.assertEqual(problems_with_names(prompt), [], dump(prompt))
            buttons = {button.name: button for button in find_all(prompt, pyatspi.ROLE_PUSH_BUTTON)}
            self.assertLessEqual({'DESCARGAR', 'Visitar WEB', 'Luego'}, set(buttons), dump(prompt))
            buttons['Luego'].queryAction().doAction(0)
            self.assertTrue(wait_for(lambda: not program.frame('Information'), timeout=10))
        finally:
            program.stop()


if __name__ == '__main__':
    unittest.main()
