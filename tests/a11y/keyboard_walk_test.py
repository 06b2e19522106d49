"""The real program driven with the keyboard alone, the way a user who cannot
use a pointer drives it, and followed through the accessibility bus: Tab
through the main window to the catalogue, choose an entry with the arrow
keys, open Help > About with F10, and open a link there with Enter."""

import time
import unittest

import pyatspi

from a11y_session import CLASS_NAME, MAIN_TITLE, Program, describe, dump, find_all, problems_with_names, wait_for

WINDOWS_11 = '/es-es/software-download/windows11'
ABOUT_LINKS = {'Chat', 'Donar', 'Chat por teléfono', 'E-mail', 'Página social', 'Mensajes cortos',
               'Canal de vídeo', 'Grupo', 'Vídeos cortos'}


class KeyboardWalk(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.program = Program().start()
        cls.program.resize(1105, 950)
        wait_for(lambda: '/download.php' in cls.program.server.requests)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def tab_stops(self, window, until, limit=40):
        """Presses Tab until until(focused) holds; gives every object the focus
        stopped on, in order."""
        stops = []
        for _ in range(limit):
            self.program.keys('Tab', window=window)
            focused = wait_for(self.program.focused, timeout=3)
            if focused is None:
                continue
            stops.append(focused)
            if until(focused):
                break
        return stops

    def test_1_tab_reaches_the_catalogue_and_the_arrows_choose_an_entry(self):
        # F6 goes to the header, whatever had the focus at start; Tab goes on
        # through the header's controls to the catalogue.
        for _ in range(3):
            self.program.keys('F6')
            start = wait_for(self.program.focused, timeout=3)
            if start is not None and start.parent.name == 'Header':
                break
        self.assertEqual(start.parent.name, 'Header', describe(start))
        stops = [start] + self.tab_stops(self.program.window_id,
                                         lambda node: node.getRole() == pyatspi.ROLE_LIST_ITEM)
        names = [describe(stop) for stop in stops]
        self.assertTrue(stops and stops[-1].getRole() == pyatspi.ROLE_LIST_ITEM,
                        f'Tab never reached a catalogue row: {names}')
        self.assertEqual(stops[-1].parent.name, 'Catalogue')
        for stop in stops:
            self.assertTrue(stop.name and not CLASS_NAME.search(stop.name), f'{describe(stop)} in {names}')
        # The header's link and buttons are on the way.
        for wanted in ("link 'www.halvorsoft.com'", "push button 'Download'", "push button 'Únete ahora'",
                       "push button 'Go dark theme'"):
            self.assertIn(wanted, names)

        first = stops[-1].name
        self.program.keys('Down')
        if first == 'Sistema Operativo Windows':
            self.assertTrue(wait_for(lambda: WINDOWS_11 in self.program.server.requests, timeout=20),
                            f'Down did not open Windows 11: {self.program.server.requests}')
        self.assertTrue(wait_for(lambda: len(self.program.server.requests) > 2, timeout=20),
                        f'no page was asked for after Down: {self.program.server.requests}')

        # One more Tab leaves the list for the browser instead of walking
        # through every row; F6 comes back to the chosen row.
        self.program.keys('Tab')
        after = wait_for(self.program.focused, timeout=3)
        self.assertIsNotNone(after)
        self.assertNotEqual(after.getRole(), pyatspi.ROLE_LIST_ITEM, describe(after))
        self.program.keys('F6', 'F6')
        self.assertTrue(wait_for(lambda: self.program.focused().name == 'Windows 11', timeout=5),
                        describe(self.program.focused()))

    def test_2_f10_opens_help_about_and_enter_opens_a_link(self):
        # F10 opens File; Right goes on to Help, whose first item is chosen.
        self.program.keys('F10', 'Right', 'Down', 'Return')
        about = wait_for(lambda: self.program.frame('Information'), timeout=20)
        self.assertIsNotNone(about, 'Help > About did not open the about window from the keyboard')
        self.assertEqual(problems_with_names(about), [], dump(about))
        about_window = self.program.x_window('Information')
        time.sleep(0.5)

        links = {node.name for node in find_all(about, pyatspi.ROLE_LINK)}
        self.assertLessEqual(ABOUT_LINKS, links)
        stops = self.tab_stops(about_window, lambda node: False, limit=20)
        reached = {stop.name for stop in stops}
        self.assertLessEqual(ABOUT_LINKS, reached, f'links Tab never reached: {ABOUT_LINKS - reached}')
        self.assertLessEqual({'Copiar la primera dirección', 'Copiar la segunda dirección'}, reached)

        # The maker's web address, the first link, opens with Enter.
        web = self.tab_stops(about_window, lambda node: node.getRole() == pyatspi.ROLE_LINK
                             and node.name not in ABOUT_LINKS, limit=25)
        self.assertTrue(web and web[-1].getRole() == pyatspi.ROLE_LINK, [describe(stop) for stop in web])
        self.program.keys('Return', window=about_window)
        opened = wait_for(self.program.opened_addresses, timeout=20)
        self.assertEqual(opened, [self.program.origin + '/'], 'Enter did not reach the default handler')
        self.assertIsNotNone(self.program.frame('Information'), 'the about window stays open')

        # Escape closes it, as "Cerrar" does; the mnemonics open it again.
        self.program.keys('Escape', window=about_window)
        self.assertTrue(wait_for(lambda: not self.program.frame('Information'), timeout=10),
                        'Escape did not close the about window')
        self.program.keys('alt+h', 'a')
        self.assertIsNotNone(wait_for(lambda: self.program.frame('Information'), timeout=10),
                             'Alt+H, A did not open the about window')


if __name__ == '__main__':
    unittest.main()
