"""The page shown when a page of the catalogue cannot be reached, read through
the accessibility bus as a screen reader reads it: for each cause (no such
host, refused, reset, an untrusted certificate, a server that never
answers), in the light and the dark look, and "Try again" once the server answers."""

import http.server
import os
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import unittest

import pyatspi

from a11y_session import MAIN_TITLE, Program, dump, walk, wait_for

START_PAGE = '/download.php'
ANSWERED = 'Navigation completed. HTTP Status code: 200'
FAILED = 'Navigation completed. HTTP Status code: 0'


def closed_port():
    probe = socket.socket()
    probe.bind(('127.0.0.1', 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class ResettingServer:
    """Accepts each connection, reads the request and breaks the connection off."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(16)
        self.origin = f'http://127.0.0.1:{self.listener.getsockname()[1]}'
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            connection.recv(65536)
            # A zero linger turns the close into a reset.
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            connection.close()

    def stop(self):
        self.listener.close()


class SilentServer:
    """Takes each connection and never answers on it."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(16)
        self.held = []
        self.origin = f'http://127.0.0.1:{self.listener.getsockname()[1]}'
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                self.held.append(self.listener.accept()[0])
            except OSError:
                return

    def stop(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


class UntrustedTlsServer:
    """HTTPS with a certificate of its own making, which nobody trusts."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix='korvela-a11y-tls-')
        key, cert = os.path.join(self.folder, 'key.pem'), os.path.join(self.folder, 'cert.pem')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj',
                        '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert],
                       check=True, capture_output=True)
        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), http.server.BaseHTTPRequestHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.server.daemon_threads = True
        self.origin = f'https://127.0.0.1:{self.server.server_port}'
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


class Unresolvable:
    origin = 'http://no-such-host.invalid'

    def stop(self):
        pass


class Refusing:
    def __init__(self):
        self.origin = f'http://127.0.0.1:{closed_port()}'

    def stop(self):
        pass


# Each cause: what stands in for the site, what the page says of it, and the
# looks it is read in (the silent server takes the program's whole wait, so
# it is read in one).
BOTH_LOOKS = (False, True)
CASES = [
    ('no_such_host', Unresolvable, 'No connection to no-such-host.invalid', 'could not be found', BOTH_LOOKS),
    ('refused', Refusing, 'No connection to 127.0.0.1', 'refused the connection', BOTH_LOOKS),
    ('reset', ResettingServer, 'No connection to 127.0.0.1', 'broken off', BOTH_LOOKS),
    ('tls', UntrustedTlsServer, 'No secure connection to 127.0.0.1', 'certificate could not be trusted', BOTH_LOOKS),
    ('timeout', SilentServer, 'No connection to 127.0.0.1', 'took too long to answer', (True,)),
]


def web_page(program):
    frame = program.frame(MAIN_TITLE)
    if frame is None:
        return None
    for node, _ in walk(frame):
        if node.name == 'Web page':
            return node
    return None


def status_texts(program):
    frame = program.frame(MAIN_TITLE)
    return [node.name for node, _ in walk(frame) if node.getRole() == pyatspi.ROLE_LABEL] if frame else []


def page_background(program, page):
    """The colour of the page's background, low and to the right where no text is, as 0..255 grey."""
    box = page.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    shot = os.path.join(program.tmp, 'shot.png')
    subprocess.run(['import', '-window', program.window_id, shot], check=True, timeout=30)
    x, y = box.x + box.width - 12, box.y + box.height - 12
    pixel = subprocess.run(['convert', shot, '-format', f'%[fx:int(255*p{{{x},{y}}}.intensity)]', 'info:'],
                           check=True, capture_output=True, text=True, timeout=30).stdout
    return int(pixel.strip())


class FailedLoadPage(unittest.TestCase):

    def read_failure(self, site, dark):
        program = Program(dark=dark)
        program.origin = site.origin
        self.addCleanup(program.stop)
        program.start()
        page = wait_for(lambda: (lambda node: node if node and node.description else None)(web_page(program)),
                        timeout=70)
        self.assertIsNotNone(page, 'the view never said why the page is missing:\n' +
                             dump(program.frame(MAIN_TITLE) or program.app))
        return program, page

    def test_each_cause_is_read_in_plain_words_in_both_looks(self):
        for name, site_type, title, cause, looks in CASES:
            for dark in looks:
                with self.subTest(cause=name, dark=dark):
                    site = site_type()
                    self.addCleanup(site.stop)
                    program, page = self.read_failure(site, dark)
                    self.assertTrue(page.description.startswith(title + '. '), page.description)
                    self.assertIn(cause, page.description)
                    self.assertNotIn('anyway', page.description)
                    # The status bar keeps its own words for a load with no answer.
                    self.assertTrue(wait_for(lambda: FAILED in status_texts(program), timeout=10),
                                    status_texts(program))
                    grey = page_background(program, page)
                    if dark:
                        self.assertLess(grey, 90, 'the dark look shows a light page')
                    else:
                        self.assertGreater(grey, 200, 'the light look shows a dark page')
                    program.stop()

    def test_try_again_loads_the_page_once_the_server_answers(self):
        state = {'answer': False}

        def start_page(handler):
            if not state['answer']:
                handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                handler.close_connection = True
                return
            body = b'<html><head><title>page</title></head><body><p>page</p></body></html>'
            handler.send_response(200)
            handler.send_header('Content-Type', 'text/html')
            handler.send_header('Content-Length', str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)

        program = Program(routes={START_PAGE: start_page})
        self.addCleanup(program.stop)
        program.start()
        page = wait_for(lambda: (lambda node: node if node and node.description else None)(web_page(program)),
                        timeout=40)
        self.assertIsNotNone(page, 'no page for the broken connection')
        self.assertIn('broken off', page.description)
        asked = len(program.server.requests)
        state['answer'] = True
        # A user clicks into the page, moves to its button and presses it.
        box = page.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        subprocess.run(['xdotool', 'windowfocus', '--sync', program.window_id], check=False, timeout=20)
        subprocess.run(['xdotool', 'mousemove', '--window', program.window_id, str(box.x + box.width - 20),
                        str(box.y + box.height - 20), 'click', '1'], check=True, timeout=20)
        program.keys('Tab', 'Return')
        self.assertTrue(wait_for(lambda: len(program.server.requests) > asked, timeout=20),
                        'Try again asked the server nothing')
        self.assertEqual(program.server.requests[asked].split('?')[0], START_PAGE)
        self.assertTrue(wait_for(lambda: not web_page(program).description, timeout=20),
                        'the view still reads as a failed page: ' + web_page(program).description)
        self.assertTrue(wait_for(lambda: ANSWERED in status_texts(program), timeout=20), status_texts(program))


if __name__ == '__main__':
    unittest.main()
