#!/usr/bin/env python3
# A GTK 3 window for the desktop tests: an entry, a text view, a password
# entry, a button, a check box, a combo box and a 500-row list. It prints
# "ready" once shown and "clicked" each time the button is pressed.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def say(text):
    print(text, flush=True)


win = Gtk.Window(title=sys.argv[1] if len(sys.argv) > 1 else "Probe")
win.set_default_size(480, 600)
win.connect("destroy", Gtk.main_quit)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
win.add(box)

entry = Gtk.Entry()
entry.set_placeholder_text("Your name")
box.pack_start(entry, False, False, 0)

view = Gtk.TextView()
view.get_buffer().set_text("first line\nsecond line")
view.get_accessible().set_name("Notes")
box.pack_start(view, False, False, 0)

secret = Gtk.Entry()
secret.set_visibility(False)
secret.set_text("hunter2")
secret.get_accessible().set_name("Password")
box.pack_start(secret, False, False, 0)

button = Gtk.Button(label="Go")
button.connect("clicked", lambda _b: say("clicked"))
box.pack_start(button, False, False, 0)

check = Gtk.CheckButton(label="Remember me")
check.set_active(True)
box.pack_start(check, False, False, 0)

off = Gtk.Button(label="Off")
off.set_sensitive(False)
box.pack_start(off, False, False, 0)

combo = Gtk.ComboBoxText()
for item in ("Red", "Green", "Blue"):
    combo.append_text(item)
combo.set_active(1)
box.pack_start(combo, False, False, 0)

rows = Gtk.ListBox()
for i in range(500):
    rows.add(Gtk.Label(label=f"Row {i}"))
scroll = Gtk.ScrolledWindow()
scroll.set_vexpand(True)
scroll.add(rows)
box.pack_start(scroll, True, True, 0)

win.connect("map-event", lambda *_a: say("ready") or False)
win.show_all()
Gtk.main()
