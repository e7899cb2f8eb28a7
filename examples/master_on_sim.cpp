// The master example run on the build tree's stand-ins, as CI runs it: the
// stand-in resource broker on a free port and a simulated segment built from
// the same ENI, in this process, behind a driver table. On a controller a
// host calls RunMaster with its INI file, the adapter's name and no table.
//   master_on_sim <eni file>   (libecatmqel.so on the library path)
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/eni_import.h"
#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/threaded_driver.h"
#include "master_host.h"
#include "qel_test_support/broker_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: master_on_sim <eni file>\n"), 2;
  std::ifstream file(argv[1]);
  std::stringstream eni;
  eni << file.rdbuf();
  if (!file) return std::fprintf(stderr, "master_on_sim: cannot read %s\n", argv[1]), 2;

  // The slaves answer every cycle with a counter (and a checksum of the
  // outputs they applied).
  ecatsim::Description description;
  ecatsim::DescriptionError error;
  const char overlay[] = "slave @0\napplication counter\nslave @1\napplication counter\n";
  if (ecatsim::ImportEni(eni.str(), overlay, &description, nullptr, &error) != ecatsim::SimStatus::Ok) {
    return std::fprintf(stderr, "master_on_sim: ENI: %s\n", error.message.c_str()), 1;
  }
  std::unique_ptr<ecatsim::Segment> segment = ecatsim::CreateSegment(description, &error);
  if (segment == nullptr) return std::fprintf(stderr, "master_on_sim: segment: %s\n", error.message.c_str()), 1;
  ecatsim::ThreadedDriver driver(*segment, std::chrono::microseconds(50));

  qel_test::BrokerProcess broker;
  if (!broker.Start()) return std::fprintf(stderr, "master_on_sim: the broker stand-in did not start\n"), 1;
  char folder[] = "/tmp/master_on_sim_XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string ini = "embedded://host/[QELMaster]\nResourceManager.Location=" + broker.Location() +
                          "\nDefaultFolder=" + folder + "\n";
  const EcatDrvChar adapter[] = {'s', 'i', 'm', 0};
  const int rc = RunMaster(ini.c_str(), argv[1], adapter, &driver.Table());

  broker.Stop();
  for (const char* name : {"/cfgmqel.xml", "/prjmqel.xml"}) unlink((std::string(folder) + name).c_str());
  rmdir(folder);
  return rc;
}
