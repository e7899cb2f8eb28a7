// ecat_segment_sim: answers EtherCAT frames on a network interface as a line
// of simulated slaves would, until SIGINT or SIGTERM.
//
//   ecat_segment_sim --interface NAME [--slaves N | --description FILE] [--pcap FILE]
//
// Prints "ready" once it listens, so a test can start sending.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/mailbox_server.h"
#include "ecat_segment_sim/responder.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

int Usage() {
  std::fprintf(stderr, "usage: ecat_segment_sim --interface NAME [--slaves N | --description FILE] [--pcap FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* interface = nullptr;
  const char* pcapPath = nullptr;
  const char* descriptionPath = nullptr;
  long slaves = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (option == "--interface") {
      interface = value;
    } else if (option == "--description") {
      descriptionPath = value;
    } else if (option == "--pcap") {
      pcapPath = value;
    } else if (option == "--slaves") {
      char* end = nullptr;
      errno = 0;
      slaves = std::strtol(value, &end, 10);
      if (errno != 0 || end == value || *end != '\0' || slaves < 1 || slaves > 4096) return Usage();
    } else {
      return Usage();
    }
  }
  if (interface == nullptr) return Usage();

  std::unique_ptr<ecatsim::Segment> segment;
  // The described slaves' mailbox protocols, served from their descriptions.
  std::unique_ptr<ecatsim::MailboxServers> servers;
  if (descriptionPath != nullptr) {
    std::ifstream file(descriptionPath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file) {
      std::fprintf(stderr, "ecat_segment_sim: cannot read %s\n", descriptionPath);
      return 1;
    }
    ecatsim::Description description;
    ecatsim::DescriptionError error;
    if (ecatsim::ReadDescription(text.str(), &description, &error) == ecatsim::SimStatus::Ok) {
      segment = ecatsim::CreateSegment(description, &error);
    }
    if (segment == nullptr) {
      std::fprintf(stderr, "ecat_segment_sim: %s:%u:%u: %s\n", descriptionPath, error.line, error.column,
                   error.message.c_str());
      return 1;
    }
    servers = std::make_unique<ecatsim::MailboxServers>(*segment, description.slaves);
  } else {
    std::vector<ecatsim::SlaveDescription> descriptions(static_cast<std::size_t>(slaves));
    segment = ecatsim::Segment::Create(descriptions);
    if (segment == nullptr) return Usage();
  }
  ecatsim::PcapWriter pcap;
  if (pcapPath != nullptr && !pcap.Open(pcapPath)) {
    std::fprintf(stderr, "ecat_segment_sim: cannot write %s: %s\n", pcapPath, std::strerror(errno));
    return 1;
  }
  const int fd = ecatsim::OpenResponderSocket(interface);
  if (fd < 0) {
    std::fprintf(stderr, "ecat_segment_sim: cannot listen on %s: %s\n", interface, std::strerror(errno));
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  const int error = ecatsim::RunResponder(fd, *segment, gStop, pcapPath != nullptr ? &pcap : nullptr, nullptr);
  if (error != 0) std::fprintf(stderr, "ecat_segment_sim: %s\n", std::strerror(error));
  pcap.Close();
  return error == 0 ? 0 : 1;
}
