// Every constant format of the master's trace and message calls goes through
// its own formatter whole: a conversion the formatter does not take ends the
// line where it stands (a re-anchoring warning once lost its number so). The
// master's sources are read, each call's format cut after every conversion,
// and each piece formatted with a typical argument of its conversion: none
// may fail, and each must end in its own literal text.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/ecat_format.h"
#include "qel_test_support/test_paths.h"

namespace {

// The master's variadic reporting calls; each takes its format as the first
// string literal of its arguments.
const char* const kCalls[] = {
    "EcatErrorSetError", "EcatMasterSetError", "EcatSlaveSetError",   "EcatLoaderSetError", "EcatCommandSetError",
    "EcatFrameSetError", "EcatMailboxSetError", "EcatCoESetError",    "EcatFoESetError",    "EcatVoESetError",
    "EcatAoESetError",   "EcatSoESetError",    "TraceMaster",        "Trace",              "EcatFormat",
    "ecatsprintf"};

bool TestSource(const std::string& name) {
  for (const char* part : {"_test", "_fuzz", "_bench", "fixture", "testbench", "testmaster"})
    if (name.find(part) != std::string::npos) return true;
  return false;
}

bool Word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The literal starting at text[at] ('"'), escapes decoded; at moves past it.
std::string Literal(const std::string& text, size_t& at) {
  std::string out;
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] != '\\' || at + 1 >= text.size()) {
      out += text[at];
      continue;
    }
    const char e = text[++at];
    if (e == 'n') out += '\n';
    else if (e == 'r') out += '\r';
    else if (e == 't') out += '\t';
    else out += e;  // \" \\ and the rest as themselves
  }
  ++at;
  return out;
}

// The first string literal among the call's arguments (adjacent literals
// joined), or nothing when a closing parenthesis comes first.
bool FirstLiteral(const std::string& text, size_t at, std::string* format) {
  int depth = 1;
  while (at < text.size() && depth > 0) {
    const char c = text[at];
    if (c == '\'') {
      const size_t end = text.find('\'', at + (text[at + 1] == '\\' ? 3 : 2));
      if (end == std::string::npos) return false;
      at = end + 1;
      continue;
    }
    if (c == '/' && at + 1 < text.size() && (text[at + 1] == '/' || text[at + 1] == '*')) {
      const size_t end = text[at + 1] == '/' ? text.find('\n', at) : text.find("*/", at);
      if (end == std::string::npos) return false;
      at = end + 1;
      continue;
    }
    if (c == '"') {
      if (depth != 1) return false;
      *format = Literal(text, at);
      for (;;) {
        size_t next = at;
        while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next])) != 0) ++next;
        if (next >= text.size() || text[next] != '"') break;
        at = next;
        *format += Literal(text, at);
      }
      return true;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    ++at;
  }
  return false;
}

// Format -> first place it was found.
std::map<std::string, std::string> MasterFormats() {
  std::map<std::string, std::string> found;
  const std::filesystem::path root = ECAT_MASTER_SOURCES;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || entry.path().extension() != ".cpp" || TestSource(name)) continue;
    std::ifstream in(entry.path());
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    for (const char* call : kCalls) {
      const size_t length = std::strlen(call);
      for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + length)) {
        if (at > 0 && Word(text[at - 1])) continue;
        size_t open = at + length;
        while (open < text.size() && text[open] == ' ') ++open;
        if (open >= text.size() || text[open] != '(') continue;
        std::string format;
        if (FirstLiteral(text, open + 1, &format))
          found.emplace(format, std::filesystem::relative(entry.path(), root).string());
      }
    }
  }
  return found;
}

// One conversion and the literal text up to the next.
struct Piece {
  std::string format;   // from the piece's start through its trailing text
  char conversion = 0;  // 0: plain text only
  std::string length;   // "", "h", "l", "w", "ll", "j", "z"
  std::string tail;     // the literal text after the conversion, as printed
};

// Cuts at every conversion; false with the bad conversion in *bad.
bool Split(const std::string& format, std::vector<Piece>* pieces, std::string* bad) {
  Piece piece;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      piece.format += format[i];
      piece.tail += format[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::strchr("#0 +-.123456789", format[j]) != nullptr) ++j;
    size_t k = j;
    while (k < format.size() && std::strchr("hlwjz", format[k]) != nullptr) ++k;
    if (k >= format.size() || std::strchr("cCdiuoxXpsS%eEfgG", format[k]) == nullptr) {
      *bad = format.substr(i, k + 1 - i);
      return false;
    }
    if (format[k] == '%') {
      piece.format += "%%";
      piece.tail += '%';
      i = k + 1;
      continue;
    }
    if (piece.conversion != 0 || !piece.format.empty()) pieces->push_back(piece);
    piece = Piece{};
    piece.format = format.substr(i, k + 1 - i);
    piece.conversion = format[k];
    piece.length = format.substr(j, k - j);
    i = k + 1;
  }
  pieces->push_back(piece);
  return true;
}

int32_t FormatPiece(char* buffer, uint32_t size, const Piece& p) {
  const char* f = p.format.c_str();
  static int object;
  switch (p.conversion) {
    case 0:
      return EcatFormat(buffer, size, f);
    case 'c':
    case 'C':
      return EcatFormat(buffer, size, f, 'A');
    case 'p':
      return EcatFormat(buffer, size, f, static_cast<void*>(&object));
    case 's':
    case 'S':
      return EcatFormat(buffer, size, f, "name");
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      return EcatFormat(buffer, size, f, 1.5);
    default:
      break;
  }
  if (p.length == "ll" || p.length == "j") return EcatFormat(buffer, size, f, 1234567890123ll);
  if (p.length == "z") return EcatFormat(buffer, size, f, size_t{4096});
  return EcatFormat(buffer, size, f, -42);
}

TEST(MasterTraceFormats, EveryConstantFormatPrintsWhole) {
  const auto formats = MasterFormats();
  // The reader found the calls (the line that once ended early among them).
  ASSERT_TRUE(formats.count("Thread schedule re-anchored to the clock, %llu cycles skipped.") == 1);
  for (const auto& [format, where] : formats) {
    SCOPED_TRACE(where + ": \"" + format + "\"");
    std::vector<Piece> pieces;
    std::string bad;
    ASSERT_TRUE(Split(format, &pieces, &bad)) << "conversion " << bad;
    for (const Piece& piece : pieces) {
      char buffer[1024];
      const int32_t n = FormatPiece(buffer, sizeof buffer, piece);
      EXPECT_GE(n, 0) << "piece \"" << piece.format << "\"";
      if (n < 0) continue;
      const std::string out(buffer, static_cast<size_t>(n));
      EXPECT_TRUE(out.size() >= piece.tail.size() && out.compare(out.size() - piece.tail.size(), std::string::npos,
                                                                 piece.tail) == 0)
          << "piece \"" << piece.format << "\" printed \"" << out << "\"";
    }
  }
}

}  // namespace
