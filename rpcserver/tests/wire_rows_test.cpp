// The wire rows (wire_rows.txt) through the C++ side: each request stream is
// written by the C++ client (CRPCCommand::CreateRequest and CSerialize where
// the row's items are ones a client can make; bytes as the row gives them
// otherwise, and in the other byte order), fed to the echo server at once
// and byte by byte, and the answer is compared with the expected stream and
// read back with the client's own reader.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rpc_client.h"
#include "qel_test_support/test_paths.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One item of a row: its header words and its data, with number data held in the host's byte
// order. When sized is set, size is written as the item's size word instead of the computed one,
// so a row can state a size that disagrees with its data.
struct Item {
  uint32_t id, type, direction;
  Bytes data;
  bool sized = false;
  uint32_t size = 0;
};

// Base 0 lets the prefix choose the base: "16" and "0x10" are both 16, while "010" is octal and
// gives 8. Text that is not a number throws and so fails the test.
uint32_t Num(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 0)); }

// Appends the word as it lies in memory, reversed first when swap is set: on a little-endian host
// 1 goes out as 01 00 00 00, swapped as 00 00 00 01.
void Put32(Bytes* out, uint32_t word, bool swap) {
  if (swap) word = __builtin_bswap32(word);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&word);
  out->insert(out->end(), bytes, bytes + 4);
}

Bytes Number(uint32_t value) {
  Bytes out;
  Put32(&out, value, false);
  return out;
}

// Data is either "#" and a number, stored as four bytes ("#258" gives 02 01 00 00), or pairs of
// hex digits ("4563" gives 45 63). Empty text gives no bytes.
Bytes Hex(const std::string& text) {
  if (!text.empty() && text[0] == '#') return Number(Num(text.substr(1)));
  Bytes out;
  for (size_t at = 0; at + 1 < text.size(); at += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
  return out;
}

// Empty parts are kept, so "a::b" gives "a", "" and "b", and empty text gives one empty part.
// Callers rely on this when they pick fields by position.
std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == by)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

// A REQ: or RSP: token stands for the four items that open a request or an answer; any other token
// is one item written as id:type:direction, then optionally data and a forced size.
std::vector<Item> ItemsOf(const std::string& token) {
  static const Bytes kName = {'E', 'c', 'h', 'o', 0};
  if (token.rfind("REQ:", 0) == 0 || token.rfind("RSP:", 0) == 0) {
    // Both prefixes start with R, so the second letter tells them apart. They differ only in the
    // fourth item: a timeout for a request, a return value of 0 for an answer.
    const bool request = token[1] == 'E';
    return {{kRpcIdName, kRpcTypeText, 3, kName},
            {kRpcIdCmdType, kRpcTypeHeader, 3, Number(1)},
            {kRpcIdCmdId, kRpcTypeHeader, 3, Number(Num(token.substr(4)))},
            request ? Item{kRpcIdTimeout, kRpcTypeHeader, 3, Number(kRpcDefaultTimeout)}
                    : Item{kRpcIdReturn, kRpcTypeUInt32, 3, Number(0)}};
  }
  const std::vector<std::string> f = Split(token, ':');
  Item item{Num(f[0]), Num(f[1]), Num(f[2]), Hex(f.size() > 3 ? f[3] : "")};
  if (f.size() > 4) {
    item.sized = true;
    item.size = Num(f[4]);
  }
  return {item};
}

// The item's data bytes in the sender's order (the receiver's conversion,
// which is its own inverse).
Bytes InOrder(const Item& item, bool swap) {
  Bytes data = item.data;
  if (!swap) return data;
  const uint32_t low = item.type & kRpcTypeMask;
  size_t width = 0, end = data.size();
  // Number types turn just their first four bytes; any further bytes stay as the row gives them,
  // and data shorter than four bytes is left alone.
  if (low >= 1 && low <= 3 && data.size() >= 4) end = 4, width = 4;
  if (low == kRpcTypeWideText) {
    width = 2;
    for (size_t at = 0; at + 1 < data.size(); at += 2)
      if (data[at] == 0 && data[at + 1] == 0) {
        // Wide text is turned only up to its zero unit, so bytes behind the terminator keep their
        // order.
        end = at;
        break;
      }
  }
  // The element width doubles with each type from kRpcTypeArray16 on: an offset of 0 gives 2
  // bytes, 1 gives 4 and 2 gives 8.
  if (low >= kRpcTypeArray16 && low <= kRpcTypeArray64) width = size_t{1} << (low - kRpcTypeArray16 + 1);
  // A width of 0 means nothing to turn and must end the loop, as the step would be 0 too. An
  // incomplete last element stays as it is: 5 bytes of width 2 turn bytes 0-1 and 2-3 and leave
  // byte 4.
  for (size_t at = 0; width != 0 && at + width <= end; at += width)
    std::reverse(data.begin() + at, data.begin() + at + width);
  return data;
}

void WriteItem(Bytes* out, const Item& item, bool swap) {
  Put32(out, item.id, swap);
  Put32(out, item.type, swap);
  Put32(out, item.direction, swap);
  Put32(out, swap ? 1 : 0, swap);
  // The size word counts the item's header along with its data.
  Put32(out, item.sized ? item.size : kRpcItemHeaderSize + static_cast<uint32_t>(item.data.size()), swap);
  const Bytes data = InOrder(item, swap);
  out->insert(out->end(), data.begin(), data.end());
}

// True when CSerialize writes the item exactly as the row gives it.
bool ClientMakes(const Item& item) {
  const uint32_t low = item.type & kRpcTypeMask;
  // A forced size or a local flag cannot be compared with the client's output, so such an item
  // takes its whole frame out of that comparison.
  if (item.sized || (item.type & kRpcTypeLocalFlags) != 0) return false;
  const Bytes& d = item.data;
  if (low >= 1 && low <= 3) return d.size() == 4;
  // The only zero must be the last byte: 41 00 passes, but 41 00 42 00 does not, since a C string
  // ends at its first zero. Text without a zero fails as well.
  if (low == kRpcTypeText) return d.empty() || std::find(d.begin(), d.end(), 0) == d.end() - 1;
  if (low == kRpcTypeWideText)
    return d.empty() || (d.size() % 2 == 0 && d[d.size() - 2] == 0 && d.back() == 0 && [&] {
             // Stops before the last unit, so the terminator itself does not count as an early
             // zero.
             for (size_t at = 0; at + 2 < d.size(); at += 2)
               if (d[at] == 0 && d[at + 1] == 0) return false;
             return true;
           }());
  if (low >= kRpcTypeBytes && low <= kRpcTypeArray64) return true;
  return d.empty() && low != 0;
}

// The body through the C++ client: CreateRequest for the REQ header, then
// AddValue per item, serialised.
Bytes ClientBody(const std::vector<Item>& items, bool startsWithRequest) {
  CRPCCommand command;
  size_t first = 0;
  if (startsWithRequest) {
    uint32_t id;
    // The third item of an expanded REQ: token holds the command id. CreateRequest builds all four
    // opening items, so the loop below starts behind them.
    memcpy(&id, items[2].data.data(), 4);
    command.SetId(id);
    command.CreateRequest("Echo");
    first = 4;
  }
  for (size_t i = first; i < items.size(); ++i) {
    const Item& item = items[i];
    _ECAT_VALUE_EX entry{};
    entry.id = item.id;
    entry.value.type = item.type;
    entry.value.direction = item.direction;
    const uint32_t low = item.type & kRpcTypeMask;
    if (low >= 1 && low <= 3) memcpy(&entry.value.value, item.data.data(), 4);
    // The entry borrows the row's bytes instead of owning a copy; items outlives command, so the
    // pointers hold until the list is serialised.
    if ((low == kRpcTypeText || low == kRpcTypeWideText) && !item.data.empty())
      entry.value.text = reinterpret_cast<char*>(const_cast<uint8_t*>(item.data.data()));
    if (low >= kRpcTypeBytes && low <= kRpcTypeArray64) {
      entry.value.value = entry.value.length = static_cast<uint32_t>(item.data.size());
      entry.value.pointer = const_cast<uint8_t*>(item.data.data());
    }
    command.SendList().AddValue(entry);
  }
  // An empty result differs from the body of a frame with items, so a failed serialisation shows
  // up as a mismatch.
  if (command.SendList().SerializeData() == 0) return {};
  const uint8_t* data;
  uint32_t size;
  command.SendList().GetSerializedData(&data, &size);
  return Bytes(data, data + size);
}

// What one side of a row comes to: the raw bytes, the items of each F: frame under its tag for the
// read-back, and whether the server is expected to close.
struct Stream {
  Bytes bytes;
  std::vector<std::pair<uint32_t, std::vector<Item>>> frames;
  bool closed = false;
};

Stream Build(const std::string& text, bool swap, std::string* mismatch) {
  Stream out;
  bool inFrame = false, plain = true, request = false;
  uint32_t tag = 0;
  Bytes body;
  std::vector<Item> items;
  // The frame header carries the body's length, so a frame is held back until the next F:, K or H:
  // token, or the end of the text, shows that its body is complete.
  const auto endFrame = [&] {
    if (!inFrame) return;
    // The client writes in host order, so only unswapped frames made wholly of items it can
    // produce are compared.
    if (!swap && plain && !items.empty()) {
      const Bytes client = ClientBody(items, request);
      if (client != body) *mismatch += "client body differs in frame " + std::to_string(tag) + "; ";
    }
    Put32(&out.bytes, swap ? 1 : 0, swap);
    Put32(&out.bytes, kPipeFrameData, swap);
    Put32(&out.bytes, tag, swap);
    Put32(&out.bytes, static_cast<uint32_t>(body.size()), swap);
    out.bytes.insert(out.bytes.end(), body.begin(), body.end());
    out.frames.push_back({tag, items});
    inFrame = false;
  };
  std::stringstream tokens(text);
  for (std::string token; tokens >> token;) {
    if (token.rfind("F:", 0) == 0) {
      endFrame();
      inFrame = true, plain = true, request = false;
      tag = Num(token.substr(2));
      body.clear();
      items.clear();
    } else if (token == "K" || token.rfind("H:", 0) == 0) {
      // Ends the open frame first, so that the bytes keep the order of the tokens. K and H: write
      // a bare header and add nothing to frames; H: may state a length that no body follows.
      endFrame();
      const std::vector<std::string> f = Split(token, ':');
      const uint32_t words[4] = {swap ? 1u : 0u, token == "K" ? kPipeFrameKeepAlive : Num(f[1]),
                                 token == "K" ? 0 : Num(f[2]), token == "K" ? 0 : Num(f[3])};
      for (uint32_t word : words) Put32(&out.bytes, word, swap);
    } else if (token.rfind("R:", 0) == 0) {
      // Raw bytes inside a frame join its body and count in its length; outside one they go
      // straight into the stream.
      const Bytes raw = Hex(token.substr(2));
      (inFrame ? body : out.bytes).insert((inFrame ? body : out.bytes).end(), raw.begin(), raw.end());
      plain = false;
    } else if (token == "CLOSED") {
      out.closed = true;
    } else {
      // Only a leading REQ: counts, because ClientBody takes items 0 to 3 as the request's
      // opening.
      if (items.empty() && token.rfind("REQ:", 0) == 0) request = true;
      for (const Item& item : ItemsOf(token)) {
        WriteItem(&body, item, swap);
        // The item is kept unswapped, as WriteItem turns a copy; the read-back compares against
        // host order.
        items.push_back(item);
        plain = plain && ClientMakes(item);
      }
    }
  }
  endFrame();
  return out;
}

// The data bytes a received value carries, as the row writes them.
Bytes DataOf(const _ECAT_VALUE& value) {
  const uint32_t low = value.type & kRpcTypeMask;
  if (low >= 1 && low <= 3) return Number(value.value);
  if ((low == kRpcTypeText || low == kRpcTypeWideText) && value.text != nullptr) {
    size_t length = 0;
    if (low == kRpcTypeText)
      length = strlen(value.text) + 1;
    else
      while (value.text[length] != 0 || value.text[length + 1] != 0) length += 2;
    // The loop stops at the zero unit, so its two bytes are added: 41 00 00 00 gives 2 + 2 = 4.
    if (low == kRpcTypeWideText) length += 2;
    return Bytes(value.text, value.text + length);
  }
  if (low >= kRpcTypeBytes && low <= kRpcTypeArray64 && value.pointer != nullptr)
    return Bytes(static_cast<uint8_t*>(value.pointer), static_cast<uint8_t*>(value.pointer) + value.length);
  // Other types and null pointers yield no bytes, which matches an item without data.
  return {};
}

TEST(WireRows, EveryRowThroughTheCppCodec) {
  std::ifstream file(ECATMRPC_WIRE_ROWS);
  ASSERT_TRUE(file.is_open()) << ECATMRPC_WIRE_ROWS;
  int rows = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> parts = Split(line, '|');
    ASSERT_EQ(parts.size(), 3u) << line;
    std::stringstream head(parts[0]);
    std::string name, order;
    head >> name >> order;
    std::string mismatch;
    // Only the request follows the row's byte order; the expected answer is built in host order
    // for either.
    const Stream request = Build(parts[1], order == "be", &mismatch);
    const Stream expected = Build(parts[2], false, &mismatch);
    EXPECT_EQ(mismatch, "") << name << " " << order;
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(name + " " + order + " chunk " + std::to_string(chunk));
      rpc_test::RpcEchoServer server;
      server.Feed(request.bytes.data(), request.bytes.size(), chunk);
      EXPECT_EQ(server.Closed(), expected.closed);
      EXPECT_EQ(server.Sent(), expected.bytes);
      // Read back with the client's reader, which takes empty answers.
      rpc_test::RpcFrameReader reader;
      reader.Feed(server.Sent().data(), server.Sent().size());
      rpc_test::RpcFrame frame;
      size_t index = 0;
      while (reader.Next(&frame)) {
        // Guards the index below: an extra answer frame fails here instead of reading past the
        // end.
        ASSERT_LT(index, expected.frames.size());
        const auto& [tag, items] = expected.frames[index++];
        EXPECT_EQ(frame.tag, tag);
        CRPCCommand response;
        ASSERT_TRUE(rpc_test::RpcReadResponse(response, frame));
        ASSERT_EQ(response.RcvList().GetSize(), static_cast<int32_t>(items.size()));
        for (size_t i = 0; i < items.size(); ++i) {
          const _ECAT_VALUE_EX* got = response.RcvList().GetValue(static_cast<int32_t>(i));
          EXPECT_EQ(got->id, items[i].id);
          EXPECT_EQ(got->value.type, items[i].type);
          EXPECT_EQ(got->value.direction, items[i].direction);
          EXPECT_EQ(DataOf(got->value), items[i].data) << "item " << i;
        }
      }
      // Catches expected frames that never came; the next check catches leftover bytes that form
      // no whole frame.
      EXPECT_EQ(index, expected.frames.size());
      EXPECT_EQ(reader.Pending(), 0u);
    }
    ++rows;
  }
  // Without this, a file with no rows would pass.
  EXPECT_GT(rows, 0);
}

}  // namespace
