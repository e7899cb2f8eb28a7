// The INI reader stand-in: a line splitter over the fed pieces, the schema
// checked once at create, one zeroed record per section, typed key values
// written only inside their record's field.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ini_reader/qel_ini_reader.h"

namespace {

constexpr std::size_t kMaxLine = 1023;
constexpr std::size_t kMaxName = 127;

// Owns all that a parse hands out. The data and fullName pointers of a section point into records
// and names, so they live exactly as long as the tree. A section's own address is stable too,
// because the vector moves only the unique_ptr and not the section.
struct Tree {
  std::vector<std::unique_ptr<tagQelIniSection>> sections;  // [0] is the root
  std::vector<std::unique_ptr<unsigned char[]>> records;
  std::deque<std::string> names;  // grows at its end: the texts stay put
};

}  // namespace

// State carried between fed pieces: line holds the characters of a line whose "\n" has not come
// yet, and failed stays set once it is set. open and record are changed together by OpenSection,
// so that a key is looked up in the schema that matches the record it is written to.
struct tagQelIniParser {
  const QelIniModule* modules;
  uint32_t moduleCount;
  std::string line;
  bool failed = false;
  std::unique_ptr<Tree> tree;
  // Null until the first header is accepted; SetKey uses that to refuse a key outside a section.
  const QelIniSectionEntry* open = nullptr;  // the schema of the open section
  // Borrowed from tree->records, never freed through this pointer.
  unsigned char* record = nullptr;
};

namespace {

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Gives 0 for text, whose width comes from the row, and for unknown types, which SchemaFits then
// refuses.
uint32_t FieldWidth(uint32_t type) {
  switch (type) {
    case QEL_INI_BOOL:
    case QEL_INI_BYTE: return 1;
    case QEL_INI_INT32:
    case QEL_INI_UINT32: return 4;
    case QEL_INI_DOUBLE: return 8;
    default: return 0;
  }
}

// Checks every key row before any text is read. SetValue relies on this: it writes the full width
// of a type without looking at the record size again.
bool SchemaFits(const QelIniModule* modules, uint32_t count) {
  for (uint32_t m = 0; m < count; ++m) {
    if (modules[m].sectionCount != 0 && modules[m].sections == nullptr) return false;
    for (uint32_t s = 0; s < modules[m].sectionCount; ++s) {
      const QelIniSectionEntry& entry = modules[m].sections[s];
      if (entry.name == nullptr || entry.keys == nullptr) return false;
      for (const QelIniKeyRow* row = entry.keys(); row != nullptr && row->key != nullptr; ++row) {
        const uint32_t width = row->type == QEL_INI_TEXT ? row->size : FieldWidth(row->type);
        if (width == 0 || row->size != width) return false;
        // The position is compared first so that the unsigned subtraction cannot wrap. With a
        // record of 5 bytes, position 2 and size 4, the room left is 5 - 2 = 3, and 4 > 3 refuses
        // the row.
        if (row->position > entry.recordSize || row->size > entry.recordSize - row->position) return false;
      }
    }
  }
  return true;
}

const QelIniSectionEntry* FindSchema(const tagQelIniParser& parser, std::string_view name) {
  for (uint32_t m = 0; m < parser.moduleCount; ++m) {
    for (uint32_t s = 0; s < parser.modules[m].sectionCount; ++s) {
      const QelIniSectionEntry& entry = parser.modules[m].sections[s];
      if (name == entry.name) return &entry;
    }
  }
  return nullptr;
}

tagQelIniSection* FindIn(Tree& tree, std::string_view fullName) {
  // Starts at 1 because entry 0 is the root, so a search for an empty name does not return it.
  for (std::size_t i = 1; i < tree.sections.size(); ++i) {
    if (fullName == tree.sections[i]->fullName) return tree.sections[i].get();
  }
  return nullptr;
}

// Makes all its checks and both nothrow allocations before it changes the tree or the parser.
// "[Axis:Axis1]" is cut to "Axis:Axis1" and split at the first colon into schema name "Axis" and
// full name "Axis1".
bool OpenSection(tagQelIniParser& parser, std::string_view header) {
  if (header.size() < 2 || header.back() != ']') return false;
  header = header.substr(1, header.size() - 2);
  const auto colon = header.find(':');
  // Without a colon, find gives npos and substr(0, npos) takes the whole header, so both names are
  // the same.
  const std::string_view schemaName = Trim(header.substr(0, colon));
  const std::string_view fullName = colon == std::string_view::npos ? schemaName : Trim(header.substr(colon + 1));
  if (fullName.empty() || fullName.size() > kMaxName) return false;
  const QelIniSectionEntry* schema = FindSchema(parser, schemaName);
  if (schema == nullptr) return false;
  Tree& tree = *parser.tree;
  if (FindIn(tree, fullName) != nullptr) return false;
  // The closing () zeroes the bytes, so keys that the text leaves out read as 0.
  auto record = std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[schema->recordSize + 1]());
  auto section = std::unique_ptr<tagQelIniSection>(new (std::nothrow) tagQelIniSection{});
  if (record == nullptr || section == nullptr) return false;
  tree.names.emplace_back(fullName);
  section->size = schema->recordSize;
  section->data = record.get();
  // Taken from the string stored in the deque, not from fullName, which is a view into the line
  // buffer that is cleared after this line.
  section->fullName = tree.names.back().c_str();
  section->tree = &tree;
  parser.open = schema;
  // Must come before the moves below, which leave record null.
  parser.record = record.get();
  tree.records.push_back(std::move(record));
  tree.sections.push_back(std::move(section));
  return true;
}

// Converts the whole text or fails, and *value is set only on success. Working in long long lets
// one function serve every integer type: "-1" for an unsigned key stays -1 and falls below low
// instead of wrapping to 4294967295.
bool ParseInteger(std::string_view text, long long low, long long high, long long* value) {
  // strtoll reports the end at the start of an empty text, which would pass the end check below as
  // the number 0.
  if (text.empty() || text.size() > 24) return false;
  const std::string copy(text);
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(copy.c_str(), &end, 0);
  if (errno != 0 || end != copy.c_str() + copy.size() || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// Writes one value at field. Numbers are copied with memcpy because a row's position need not be
// aligned for its type.
bool SetValue(unsigned char* field, const QelIniKeyRow& row, std::string_view value) {
  long long integer = 0;
  switch (row.type) {
    case QEL_INI_TEXT:
      // One byte is kept for the terminator: a field of 7 bytes takes 6 characters and refuses 7.
      if (value.size() >= row.size) return false;
      // An empty value has no data to copy.
      if (!value.empty()) std::memcpy(field, value.data(), value.size());
      field[value.size()] = '\0';
      return true;
    case QEL_INI_BOOL: {
      const bool yes = value == "1" || value == "true" || value == "yes" || value == "on";
      const bool no = value == "0" || value == "false" || value == "no" || value == "off";
      if (!yes && !no) return false;
      field[0] = yes ? 1 : 0;
      return true;
    }
    case QEL_INI_BYTE:
      if (!ParseInteger(value, 0, 255, &integer)) return false;
      field[0] = static_cast<unsigned char>(integer);
      return true;
    case QEL_INI_INT32: {
      if (!ParseInteger(value, INT32_MIN, INT32_MAX, &integer)) return false;
      const int32_t word = static_cast<int32_t>(integer);
      std::memcpy(field, &word, sizeof word);
      return true;
    }
    case QEL_INI_UINT32: {
      if (!ParseInteger(value, 0, UINT32_MAX, &integer)) return false;
      const uint32_t word = static_cast<uint32_t>(integer);
      std::memcpy(field, &word, sizeof word);
      return true;
    }
    case QEL_INI_DOUBLE: {
      if (value.empty() || value.size() > 64) return false;
      const std::string copy(value);
      char* end = nullptr;
      const double number = std::strtod(copy.c_str(), &end);
      // A number too large for a double comes back as infinity, so isfinite refuses it together
      // with a written "inf" or "nan".
      if (end != copy.c_str() + copy.size() || !std::isfinite(number)) return false;
      std::memcpy(field, &number, sizeof number);
      return true;
    }
    default: return false;
  }
}

// Splits at the first '=', so "Name = a=b" gives the value "a=b". A key that appears twice is
// written twice, and the later value stays.
bool SetKey(tagQelIniParser& parser, std::string_view line) {
  const auto equals = line.find('=');
  if (equals == std::string_view::npos || parser.open == nullptr) return false;
  const std::string_view key = Trim(line.substr(0, equals));
  const std::string_view value = Trim(line.substr(equals + 1));
  if (key.empty() || key.size() > kMaxName) return false;
  for (const QelIniKeyRow* row = parser.open->keys(); row != nullptr && row->key != nullptr; ++row) {
    if (key == row->key) return SetValue(parser.record + row->position, *row, value);
  }
  return true;  // a key the schema does not list
}

bool TakeLine(tagQelIniParser& parser, std::string_view line) {
  // Trimming first removes the '\r' of a "\r\n" ending and lets indented headers and comments be
  // recognised by their first character.
  line = Trim(line);
  if (line.empty() || line[0] == ';' || line[0] == '#') return true;
  if (line[0] == '[') return OpenSection(parser, line);
  return SetKey(parser, line);
}

}  // namespace

extern "C" {

// *parser is assigned only at the end; on an earlier return it is untouched and the unique_ptrs
// free what was made. The modules and their key tables are read again during parsing, so they must
// outlive the parser.
uint32_t QelIniParserCreate(const QelIniModule* modules, uint32_t moduleCount, tagQelIniParser** parser) {
  if (parser == nullptr || (modules == nullptr && moduleCount != 0)) return QEL_INI_E_ARGUMENT;
  if (!SchemaFits(modules, moduleCount)) return QEL_INI_E_ARGUMENT;
  auto made = std::unique_ptr<tagQelIniParser>(new (std::nothrow) tagQelIniParser{});
  if (made == nullptr) return QEL_INI_E_MEMORY;
  made->tree.reset(new (std::nothrow) Tree{});
  if (made->tree == nullptr) return QEL_INI_E_MEMORY;
  auto root = std::unique_ptr<tagQelIniSection>(new (std::nothrow) tagQelIniSection{0, nullptr, "", nullptr});
  if (root == nullptr) return QEL_INI_E_MEMORY;
  root->tree = made->tree.get();
  made->tree->sections.push_back(std::move(root));
  made->modules = modules;
  made->moduleCount = moduleCount;
  *parser = made.release();
  return QEL_INI_OK;
}

uint32_t QelIniParserParse(tagQelIniParser* parser, const char* text, uint32_t length) {
  if (parser == nullptr || (text == nullptr && length != 0)) return QEL_INI_E_ARGUMENT;
  if (parser->failed) return QEL_INI_E_SYNTAX;
  for (uint32_t i = 0; i < length && !parser->failed; ++i) {
    if (text[i] != '\n') {
      // The 1024th character of a line fails here, before the buffer grows past its limit. A NUL
      // is refused because names and texts are handed out as C strings and would end at it.
      if (parser->line.size() == kMaxLine || text[i] == '\0') {
        parser->failed = true;
      } else {
        parser->line.push_back(text[i]);
      }
      continue;
    }
    // A refused line also ends the loop, so the rest of the piece is not read.
    parser->failed = !TakeLine(*parser, parser->line);
    parser->line.clear();
  }
  return parser->failed ? QEL_INI_E_SYNTAX : QEL_INI_OK;
}

// Frees the parser on every path, failures included, so the caller must not use it afterwards.
uint32_t QelIniParserRelease(tagQelIniParser* parser, tagQelIniSection** root) {
  if (root != nullptr) *root = nullptr;
  if (parser == nullptr) return QEL_INI_E_ARGUMENT;
  std::unique_ptr<tagQelIniParser> owned(parser);
  if (!owned->failed && !owned->line.empty()) owned->failed = !TakeLine(*owned, owned->line);
  if (owned->failed) return QEL_INI_E_SYNTAX;
  if (root != nullptr && owned->tree->sections.size() > 1) {
    *root = owned->tree->sections[0].get();
    // Hands the tree over to the caller, who frees it with QelIniSectionRelease. Without this step
    // the tree would be deleted with the parser and *root would dangle. When root is null or no
    // section was found, that deletion is what is wanted.
    owned->tree.release();
  }
  return QEL_INI_OK;
}

tagQelIniSection* QelIniSectionFindByFullName(tagQelIniSection* section, const char* fullName) {
  if (section == nullptr || section->tree == nullptr || fullName == nullptr) return nullptr;
  return FindIn(*static_cast<Tree*>(section->tree), fullName);
}

uint32_t QelIniSectionRelease(tagQelIniSection* section) {
  if (section == nullptr || section->tree == nullptr) return QEL_INI_E_ARGUMENT;
  // Deletes the section passed in as well, so every section, record and name pointer taken from
  // this tree is dead afterwards.
  delete static_cast<Tree*>(section->tree);
  return QEL_INI_OK;
}

}  // extern "C"
