// Recording callback table for the ENI reader: every callback becomes one
// text line with all descriptor fields and the flags word (the transcript).
// The recorder takes and frees the owner's part of every descriptor.
#ifndef ECATMPRS_TEST_TRANSCRIPT_H
#define ECATMPRS_TEST_TRANSCRIPT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ecatmprs/ecatxml.h"

namespace ecatmprs_test {

class Transcript {
 public:
  // Registers every callback on the parser and makes this its user data.
  void Attach(EcatXmlParser* parser);
  // The lines so far (pending character data flushed).
  const std::string& Text();
  void Add(std::string line);
  void AddCharData(const char* text, int length);

 private:
  void Flush();
  std::string text_;
  std::string charData_;
};

struct ParseResult {
  std::string transcript;
  std::vector<int> results;  // EcatXmlParse result of each call
  int errorCode = 0;         // expat's code after the last call
  unsigned internalCode = 0;
};

// Feeds doc in chunks (sizes from chunker, cycled; 0 means the whole rest),
// optionally makes the final call, then frees the parser. A null parser
// (creation failed) yields an empty result with errorCode -1.
ParseResult ParseDocument(std::string_view doc, const std::vector<size_t>& chunks = {},
                          bool finalCall = true);

// Whole file contents (empty when it cannot be read).
std::string ReadFile(const std::string& path);
// A document whose "Config" holds the given elements.
std::string Wrap(const std::string& config);
// Number of places where piece occurs (overlaps counted).
size_t Count(const std::string& text, const std::string& piece);

// Escapes a text for a transcript line: printable ASCII as is, others \xNN.
std::string Quote(const char* text, size_t length);
std::string Quote(const char* text);

}  // namespace ecatmprs_test

#endif
