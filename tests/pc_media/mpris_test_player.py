#!/usr/bin/env python3
"""A tiny MPRIS media player for tests: owns org.mpris.MediaPlayer2.<name> on the session bus,
plays nothing, and prints "event <what>" for every command it is given.

usage: mpris_test_player.py NAME IDENTITY [--playing]
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/mpris/MediaPlayer2"
ROOT = "org.mpris.MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
PROPERTIES = "org.freedesktop.DBus.Properties"
TRACKS = [("First Song", "Test Band"), ("Second Song", "Other Band")]


class Player(dbus.service.Object):
    def __init__(self, bus, identity, playing):
        super().__init__(bus, PATH)
        self.identity = identity
        self.status = "Playing" if playing else "Paused"
        self.track = 0
        self.volume = 0.8

    def event(self, text):
        print("event", text, flush=True)

    def metadata(self):
        title, artist = TRACKS[self.track % len(TRACKS)]
        return dbus.Dictionary(
            {
                "mpris:trackid": dbus.ObjectPath("/halcyra/track/%d" % self.track),
                "xesam:title": title,
                "xesam:artist": dbus.Array([artist], signature="s"),
                "mpris:length": dbus.Int64(180000000),
            },
            signature="sv",
        )

    def player_properties(self):
        return {
            "PlaybackStatus": self.status,
            "Metadata": self.metadata(),
            "Volume": dbus.Double(self.volume),
            "Position": dbus.Int64(0),
            "Rate": dbus.Double(1.0),
            "MinimumRate": dbus.Double(1.0),
            "MaximumRate": dbus.Double(1.0),
            "LoopStatus": "None",
            "Shuffle": False,
            "CanPlay": True,
            "CanPause": True,
            "CanGoNext": True,
            "CanGoPrevious": True,
            "CanSeek": False,
            "CanControl": True,
        }

    def root_properties(self):
        return {
            "Identity": self.identity,
            "CanQuit": False,
            "CanRaise": False,
            "HasTrackList": False,
            "SupportedUriSchemes": dbus.Array([], signature="s"),
            "SupportedMimeTypes": dbus.Array([], signature="s"),
        }

    def changed(self, **properties):
        self.PropertiesChanged(PLAYER, dbus.Dictionary(properties, signature="sv"), [])

    def set_status(self, status, what):
        self.status = status
        self.event(what)
        self.changed(PlaybackStatus=status)

    @dbus.service.method(PLAYER)
    def Play(self):
        self.set_status("Playing", "Play")

    @dbus.service.method(PLAYER)
    def Pause(self):
        self.set_status("Paused", "Pause")

    @dbus.service.method(PLAYER)
    def PlayPause(self):
        self.set_status("Paused" if self.status == "Playing" else "Playing", "PlayPause")

    @dbus.service.method(PLAYER)
    def Stop(self):
        self.set_status("Stopped", "Stop")

    @dbus.service.method(PLAYER)
    def Next(self):
        self.track += 1
        self.event("Next")
        self.changed(Metadata=self.metadata())

    @dbus.service.method(PLAYER)
    def Previous(self):
        self.track = max(0, self.track - 1)
        self.event("Previous")
        self.changed(Metadata=self.metadata())

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == PLAYER:
            return self.player_properties()
        if interface == ROOT:
            return self.root_properties()
        raise dbus.exceptions.DBusException("no such interface", name="org.freedesktop.DBus.Error.UnknownInterface")

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        if interface == PLAYER and name == "Volume":
            self.volume = max(0.0, min(1.0, float(value)))
            self.event("Volume %.2f" % self.volume)
            self.changed(Volume=dbus.Double(self.volume))

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    player = Player(bus, sys.argv[2], "--playing" in sys.argv[3:])
    name = dbus.service.BusName(ROOT + "." + sys.argv[1], bus)
    player.event("ready " + name.get_name())
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
