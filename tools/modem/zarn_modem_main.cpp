// zarn-modem: plays the modem on a Phonet link made from a TUN device.
//
//   zarn-modem [--name IF] [--mtu N] [--echo] [--commands]
//
// Prints every datagram it receives for resource 58 until SIGINT or SIGTERM,
// then what it received and sent in all. With --commands it also takes
// commands, one a line, on standard input:
//   send N       one datagram of N bytes (a printable pattern) to the socket
//                bound to resource 58
//   restart S    a modem restart: svnet0 removed, and made anew S seconds
//                later (a new interface index)
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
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

std::vector<uint8_t> printable_pattern(size_t size) {
  static const char kSymbols[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(kSymbols[i % 36]);
  return out;
}

void run_command(sim::SimModem &modem, const std::string &line) {
  std::istringstream in(line);
  std::string verb;
  long value = -1;
  in >> verb >> value;
  if (verb == "send" && value >= 0) {
    const int port = sim::SimModem::find_channel_port(std::chrono::seconds(10));
    if (port < 0) {
      printf("zarn-modem: no socket holds resource 58; %ld bytes not sent\n", value);
      return;
    }
    modem.send_to(static_cast<uint8_t>(port), printable_pattern(static_cast<size_t>(value)));
    printf("zarn-modem: sent %ld bytes to object 0x%02X\n", value, port);
  } else if (verb == "restart" && value >= 0) {
    const int old_index = modem.ifindex();
    modem.remove();
    printf("zarn-modem: %s removed (index %d)\n", modem.name().c_str(), old_index);
    fflush(stdout);
    for (long i = 0; i < value * 10 && !gStop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    modem.recreate();
    printf("zarn-modem: %s made anew (index %d)\n", modem.name().c_str(), modem.ifindex());
  } else {
    printf("zarn-modem: unknown command '%s' (send N, restart S)\n", line.c_str());
  }
}

// Runs the complete lines that have come on standard input; false at its end.
bool take_commands(sim::SimModem &modem, std::string &pending) {
  char chunk[256];
  const ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
  if (n <= 0) return n < 0 && errno == EINTR;
  pending.append(chunk, static_cast<size_t>(n));
  for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
    run_command(modem, pending.substr(0, end));
    pending.erase(0, end + 1);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string name = "svnet0";
  int mtu = 4096;
  bool echo = false;
  bool commands = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--mtu" && i + 1 < argc) {
      mtu = std::atoi(argv[++i]);
    } else if (arg == "--echo") {
      echo = true;
    } else if (arg == "--commands") {
      commands = true;
    } else {
      fprintf(stderr, "usage: %s [--name IF] [--mtu N] [--echo] [--commands]\n", argv[0]);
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
    std::string pending;
    while (!gStop) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (commands && poll(&input, 1, 100) > 0) {
        commands = take_commands(modem, pending);
      } else if (!commands) {
        modem.wait_received(shown + 1, std::chrono::milliseconds(100));
      }
      const auto frames = modem.received();
      for (; shown < frames.size(); ++shown) {
        const auto &f = frames[shown];
        printf("zarn-modem: received %zu bytes from object 0x%02X: %s\n", f.payload.size(), f.sobj,
               printable(f.payload).c_str());
      }
      fflush(stdout);
    }
    printf(
        "zarn-modem: %zu datagrams received (%zu bytes), %zu sent (%zu bytes), %zu kernel "
        "frames ignored\n",
        modem.received_count(), modem.received_bytes(), modem.sent_count(), modem.sent_bytes(),
        modem.other_frames());
  } catch (const std::exception &e) {
    fprintf(stderr, "zarn-modem: %s\n", e.what());
    return 1;
  }
  return 0;
}
