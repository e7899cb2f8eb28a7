// Generated ENI documents of a chosen size, and a callback table that only
// counts sections (for speed and memory measurements).
#ifndef ECATMPRS_TEST_ENI_GENERATOR_H
#define ECATMPRS_TEST_ENI_GENERATOR_H

#include <cstddef>
#include <string>

#include "ecatmprs/ecatxml.h"

namespace ecatmprs_test {

// A well-formed ENI with the given number of slaves (each with process data,
// PDOs, mailbox and init commands; a network the master can post-initialise)
// and process-image variables. Every slave
// and variable has the same shape, so the longest value does not depend on
// the counts.
std::string GenerateEni(int slaves, int variables);

struct SectionCounts {
  size_t ends = 0;
  size_t errors = 0;
};

// Registers end callbacks that count and free the owner's part.
void AttachCounting(EcatXmlParser* parser, SectionCounts* counts);

// Parses in chunks of chunkSize with the counting table; returns 1 when
// every call was accepted.
int ParseCounting(const std::string& doc, size_t chunkSize, SectionCounts* counts);

}  // namespace ecatmprs_test

#endif
