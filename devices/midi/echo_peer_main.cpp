// midi_echo_peer CONNECTION: opens the MIDI connection CONNECTION (for the tests, a pair
// of our own ports such as jack-virtual:NAME), prints "ready" on standard
// output and sends back every byte that arrives, until its standard input
// reaches end of file.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "devices/midi/connection.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: midi_echo_peer CONNECTION\n");
    return 2;
  }
  dev::SetMidiClientName("midi-echo-peer");
  std::string error;
  std::unique_ptr<dev::MidiConnection> c = dev::OpenMidiConnection(argv[1], &error);
  if (!c) {
    std::fprintf(stderr, "midi_echo_peer: %s\n", error.c_str());
    return 1;
  }
  dev::MidiConnection* raw = c.get();
  c->SetInputHandler([raw](const uint8_t* b, size_t n) { raw->Send(b, n); });
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  c->Close();
  return 0;
}
