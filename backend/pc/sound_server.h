// Whether PulseAudio's client library (or PipeWire's pulse server, which speaks its protocol)
// could find a sound server here, told from the environment and the files it would read: the
// library and all it pulls in are loaded only when it can. Where the client looks: PULSE_SERVER,
// the X11 root window when there is a display, a client.conf naming a server (or turning on
// localhost or display connections), else the native socket in its runtime directory or the
// system-wide one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halcyra::pc {

struct SoundServerPlaces {
  std::string pulse_server;                    // PULSE_SERVER
  bool display = false;                        // DISPLAY is set
  std::vector<std::filesystem::path> sockets;  // where a server's native socket would be
  std::vector<std::filesystem::path> configs;  // client.conf files the library reads
};

// The places for this process's environment.
SoundServerPlaces sound_server_places();

// Empty when a sound server may be reachable; else why there is none, for a person to read.
std::string why_no_sound_server(const SoundServerPlaces& places);

}  // namespace halcyra::pc
