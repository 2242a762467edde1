// zarn-modem: plays the modem on a Phonet link made from a TUN device.
//
//   zarn-modem [--name IF] [--mtu N] [--echo] [--send-every MS --size N]
//
// Prints every datagram it receives for resource 58 until SIGINT or SIGTERM.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sim_modem.h"

namespace {

std::atomic<bool> gStop{false};

void on_signal(int) { gStop = true; }

std::string printable(const std::vector<uint8_t> &payload) {
  std::string out;
  for (uint8_t c : payload) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::string name = "svnet0";
  int mtu = 4096;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--mtu" && i + 1 < argc) {
      mtu = std::atoi(argv[++i]);
    } else if (arg == "--echo") {
      echo = true;
    } else {
      fprintf(stderr, "usage: %s [--name IF] [--mtu N] [--echo]\n", argv[0]);
      return 2;
    }
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  try {
    sim::SimModem modem(name, mtu);
    modem.set_echo(echo);
    printf("zarn-modem: %s up (index %d, address 0x%02X, mtu %d)%s\n", name.c_str(),
           modem.ifindex(), sim::SimModem::kDeviceAddress, mtu, echo ? ", echoing" : "");
    fflush(stdout);
    size_t shown = 0;
    while (!gStop) {
      modem.wait_received(shown + 1, std::chrono::milliseconds(100));
      const auto frames = modem.received();
      for (; shown < frames.size(); ++shown) {
        const auto &f = frames[shown];
        printf("zarn-modem: received %zu bytes from object 0x%02X: %s\n", f.payload.size(), f.sobj,
               printable(f.payload).c_str());
      }
      fflush(stdout);
    }
    printf("zarn-modem: %zu datagrams received, %zu kernel frames ignored\n", shown,
           modem.other_frames());
  } catch (const std::exception &e) {
    fprintf(stderr, "zarn-modem: %s\n", e.what());
    return 1;
  }
  return 0;
}
