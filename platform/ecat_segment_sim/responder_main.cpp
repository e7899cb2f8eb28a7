// ecat_segment_sim: answers EtherCAT frames on a network interface as a line
// of simulated slaves would, until SIGINT or SIGTERM.
//
//   ecat_segment_sim --interface NAME [--slaves N | --description FILE | --eni FILE [--description OVERLAY]]
//                    [--faults FILE] [--pcap FILE]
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
#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/faults.h"
#include "ecat_segment_sim/mailbox_server.h"
#include "ecat_segment_sim/responder.h"

namespace {

// Set by the signal handler and read by RunResponder on each pass of its loop, whose poll waits at
// most 10 ms, so an idle responder stops soon after the signal.
std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

// Exit status 2 marks a bad command line, while failures with files, the capture or the socket
// give 1.
int Usage() {
  std::fprintf(stderr,
               "usage: ecat_segment_sim --interface NAME [--slaves N | --description FILE | --eni FILE "
               "[--description OVERLAY]] [--faults FILE] [--pcap FILE]\n");
  return 2;
}

bool ReadFile(const char* path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // The test is on the file and not on the string stream: inserting an empty buffer sets the fail
  // bit of the latter, and an empty file should still read as empty text.
  if (!file) {
    std::fprintf(stderr, "ecat_segment_sim: cannot read %s\n", path);
    return false;
  }
  out = text.str();
  return true;
}

// Prints path, line and column ahead of the message and returns the exit status, so main can
// return the call directly.
int Refused(const char* path, const ecatsim::DescriptionError& error) {
  std::fprintf(stderr, "ecat_segment_sim: %s:%u:%u: %s\n", path, error.line, error.column, error.message.c_str());
  return 1;
}

// A link has one channel and the answer goes out at once: rules that need a
// queue of answers or a second port cannot be played here.
bool PlayableOnALink(ecatsim::FaultKind kind) {
  using ecatsim::FaultKind;
  return kind != FaultKind::Delay && kind != FaultKind::LateReuse && kind != FaultKind::WrongChannel;
}

}  // namespace

int main(int argc, char** argv) {
  const char* interface = nullptr;
  const char* pcapPath = nullptr;
  const char* descriptionPath = nullptr;
  const char* eniPath = nullptr;
  const char* faultsPath = nullptr;
  long slaves = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Each option takes a value, so a lone last word is a usage error whatever it says. When an
    // option is repeated, the last value counts.
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (option == "--interface") {
      interface = value;
    } else if (option == "--description") {
      descriptionPath = value;
    } else if (option == "--eni") {
      eniPath = value;
    } else if (option == "--faults") {
      faultsPath = value;
    } else if (option == "--pcap") {
      pcapPath = value;
    } else if (option == "--slaves") {
      char* end = nullptr;
      // strtol sets errno on overflow but does not clear it, so an older error would otherwise
      // refuse a good number. The end pointer catches input such as 12x or an empty value.
      errno = 0;
      slaves = std::strtol(value, &end, 10);
      if (errno != 0 || end == value || *end != '\0' || slaves < 1 || slaves > 4096) return Usage();
    } else {
      return Usage();
    }
  }
  if (interface == nullptr) return Usage();

  // Declared before the servers built on it, so it is destroyed after them.
  std::unique_ptr<ecatsim::Segment> segment;
  // The described slaves' mailbox protocols, served from their descriptions.
  std::unique_ptr<ecatsim::MailboxServers> servers;
  if (descriptionPath != nullptr || eniPath != nullptr) {
    std::string description;
    std::string eni;
    if ((descriptionPath != nullptr && !ReadFile(descriptionPath, description)) ||
        (eniPath != nullptr && !ReadFile(eniPath, eni))) {
      return 1;
    }
    ecatsim::Description described;
    ecatsim::DescriptionError error;
    // With an ENI file the description is only its overlay; without one it describes the line by
    // itself.
    const ecatsim::SimStatus read = eniPath != nullptr
                                        ? ecatsim::ImportEni(eni, description, &described, nullptr, &error)
                                        : ecatsim::ReadDescription(description, &described, &error);
    if (read == ecatsim::SimStatus::Ok) segment = ecatsim::CreateSegment(described, &error);
    // A null segment covers both a failed read and a failed creation, and the error comes from
    // whichever step failed.
    if (segment == nullptr) {
      // The ENI import marks errors of its overlay.
      const bool inEni = eniPath != nullptr && (descriptionPath == nullptr || error.message.rfind("overlay: ", 0) != 0);
      return Refused(inEni ? eniPath : descriptionPath, error);
    }
    servers = std::make_unique<ecatsim::MailboxServers>(*segment, described.slaves);
  } else {
    std::vector<ecatsim::SlaveDescription> descriptions(static_cast<std::size_t>(slaves));
    segment = ecatsim::Segment::Create(descriptions);
    if (segment == nullptr) return Usage();
  }
  std::unique_ptr<ecatsim::FaultEngine> faults;
  if (faultsPath != nullptr) {
    std::string text;
    if (!ReadFile(faultsPath, text)) return 1;
    ecatsim::FaultPlan plan;
    ecatsim::DescriptionError error;
    if (ecatsim::ReadFaultPlan(text, &plan, &error) != ecatsim::SimStatus::Ok) return Refused(faultsPath, error);
    faults = std::make_unique<ecatsim::FaultEngine>(plan.seed);
    for (std::size_t i = 0; i < plan.rules.size(); ++i) {
      const ecatsim::FaultRule& rule = plan.rules[i];
      // The kind is tested first, so a rule that cannot be played is not added to the engine. The
      // first bad rule ends the program, and its number in the message counts from 1.
      const char* why = !PlayableOnALink(rule.kind) ? "cannot be played on a link"
                        : faults->Add(rule, segment->SlaveCount()) != ecatsim::SimStatus::Ok
                            ? "names a slave past the line"
                            : nullptr;
      if (why != nullptr) {
        std::fprintf(stderr, "ecat_segment_sim: %s: rule %zu (%.*s) %s\n", faultsPath, i + 1,
                     static_cast<int>(ecatsim::FaultKindName(rule.kind).size()), ecatsim::FaultKindName(rule.kind).data(),
                     why);
        return 1;
      }
    }
  }
  ecatsim::PcapWriter pcap;
  // Opened before the socket, so an unwritable path is reported before the program says it is
  // ready.
  if (pcapPath != nullptr && !pcap.Open(pcapPath)) {
    std::fprintf(stderr, "ecat_segment_sim: cannot write %s: %s\n", pcapPath, std::strerror(errno));
    return 1;
  }
  const int fd = ecatsim::OpenResponderSocket(interface);
  if (fd < 0) {
    std::fprintf(stderr, "ecat_segment_sim: cannot listen on %s: %s\n", interface, std::strerror(errno));
    return 1;
  }
  // The handlers are in place before the ready line, so a test that sends SIGTERM as soon as it
  // reads that line still gets an orderly stop and a closed capture.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::printf("ready\n");
  // Standard output is fully buffered when it goes to a pipe, and without the flush a waiting test
  // would not see the line.
  std::fflush(stdout);
  // The result is 0 after a requested stop and otherwise the errno value that ended the loop.
  const int error =
      ecatsim::RunResponder(fd, *segment, gStop, pcapPath != nullptr ? &pcap : nullptr, nullptr, faults.get());
  if (error != 0) std::fprintf(stderr, "ecat_segment_sim: %s\n", std::strerror(error));
  // Stopped by a signal or not, the capture is flushed whole.
  const bool captured = pcap.Close();
  if (!captured) std::fprintf(stderr, "ecat_segment_sim: writing %s failed\n", pcapPath);
  // A capture that could not be written fails the run even if the responder itself stopped
  // normally.
  return error == 0 && captured ? 0 : 1;
}
