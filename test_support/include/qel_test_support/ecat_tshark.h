/* A standard dissector's view of the frames a test captured: tshark, where
 * it can run, decodes the capture; tests compare its fields with what they
 * sent and check that nothing is malformed or warned about. */
#ifndef ECAT_TESTS_ECAT_TSHARK_H
#define ECAT_TESTS_ECAT_TSHARK_H

#include <cstdint>
#include <string>
#include <vector>

namespace ecat_test {

struct TsharkFrame {
  bool malformed = false;
  bool expertWarning = false;       // an expert item of severity warning or above
  std::vector<std::string> fields;  // the asked fields, in the order asked
};

/* The frames of the capture at path that pass the display filter (all when
 * empty), each with the fields asked. False, with the reason, when tshark
 * cannot run here: the caller skips the dissector's check. */
bool Tshark(const std::string& path, const std::vector<std::string>& fields, std::vector<TsharkFrame>* frames,
            std::string* why, const std::string& filter = "");

/* A field of tshark's output: comma-separated numbers, decimal or hex. */
std::vector<uint32_t> Numbers(const std::string& field);

}  // namespace ecat_test

#endif
