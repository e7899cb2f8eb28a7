/*
 * Builds a synthetic ENI document by string concatenation, and parses any document with callbacks
 * that do little beyond counting. ParseCounting creates a parser, lets AttachCounting install the
 * handlers, feeds the document in pieces and then signals its end. The SectionCounts object
 * travels as the parser's user data, so it must stay alive for the whole parse. Handlers whose
 * descriptor has owned parts count first and then release them, which keeps memory from piling up
 * during a measurement.
 */
#include "eni_generator.h"

namespace ecatmprs_test {

std::string GenerateEni(int slaves, int variables) {
  std::string s = "<?xml version=\"1.0\"?>\n<EtherCATConfig>\n<Config>\n<Master><Info><Name>Gen</Name>"
                  "<EtherType>a488</EtherType></Info><CycleTime>1000</CycleTime></Master>\n";
  for (int i = 0; i < slaves; ++i) {
    const std::string n = std::to_string(i);
    // Station addresses start at 1001 and wrap after 60000 slaves, so they always fit 16 bits: i =
    // 59999 gives 61000 and i = 60000 gives 1001 again.
    const std::string addr = std::to_string(1001 + i % 60000);
    // Each slave gets its own 192-bit window in both directions, so slave 2 starts at bit 384. The
    // value 192 must match the PDOs below, which hold 12 entries of 16 bits.
    s += "<Slave HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"0\">\n <Info><Name>Term " + n +
         "</Name><PhysAddr>" + addr + "</PhysAddr><AutoIncAddr>#x" + std::to_string(i % 10) +
         "</AutoIncAddr><VendorId>#x00000002</VendorId><ProductCode>#x1B773052</ProductCode>"
         "<RevisionNo>#x00120000</RevisionNo></Info>\n <ProcessData>\n"
         "  <Send><BitStart>" + std::to_string(192 * i) + "</BitStart><BitLength>192</BitLength></Send>\n"
         "  <Recv><BitStart>" + std::to_string(192 * i) + "</BitStart><BitLength>192</BitLength></Recv>\n"
         "  <Sm2><Type>Outputs</Type><StartAddress>#x1100</StartAddress><ControlByte>#x64</ControlByte>"
         "<Enable>true</Enable><Pdo>#x1600</Pdo></Sm2>\n"
         "  <Sm3><Type>Inputs</Type><StartAddress>#x1180</StartAddress><ControlByte>#x20</ControlByte>"
         "<Enable>true</Enable><Pdo>#x1A00</Pdo></Sm3>\n";
    // One pass writes the RxPdo and one the TxPdo. Their Sm and Index values have to agree with
    // the Sm2 and Sm3 elements above: 2 with #x1600, 3 with #x1A00.
    for (const bool rx : {true, false}) {
      const std::string dir = rx ? "RxPdo" : "TxPdo";
      s += "  <" + dir + " Fixed=\"true\" Sm=\"" + (rx ? "2" : "3") + "\"><Index>" + (rx ? "#x1600" : "#x1A00") +
           "</Index><Name>Channel</Name>\n";
      for (int e = 1; e <= 12; ++e)
        s += "   <Entry><Index>#x7000</Index><SubIndex>" + std::to_string(e) +
             "</SubIndex><BitLen>16</BitLen><Name>Value " + std::to_string(e) +
             "</Name><DataType>UINT</DataType></Entry>\n";
      s += "  </" + dir + ">\n";
    }
    s += " </ProcessData>\n <Mailbox><Send><Start>#x1000</Start><Length>128</Length></Send>"
         "<Recv><Start>#x1080</Start><Length>128</Length></Recv><Protocol>CoE</Protocol>\n"
         "  <CoE><InitCmds>\n";
    for (int c = 0; c < 7; ++c)
      s += "   <InitCmd><Transition>PS</Transition><Comment>sdo " + std::to_string(c) +
           "</Comment><Timeout>0</Timeout><Ccs>1</Ccs><Index>#x8000</Index><SubIndex>" +
           std::to_string(c) + "</SubIndex><Data>00000000</Data></InitCmd>\n";
    s += "  </InitCmds></CoE></Mailbox>\n <InitCmds>\n";
    // Adp is the slave position negated and cut to 16 bits, as auto-increment addressing expects:
    // slave 0 gets 0, slave 1 gets 65535, slave 2 gets 65534.
    for (int c = 0; c < 8; ++c)
      s += "  <InitCmd><Transition>IP</Transition><Comment>init " + std::to_string(c) +
           "</Comment><Requires>cycle</Requires><Cmd>2</Cmd><Adp>" + std::to_string(-i & 0xFFFF) +
           "</Adp><Ado>#x0120</Ado><Data>0100</Data><Cnt>1</Cnt><Retries>3</Retries>"
           "<Validate><Data>0200</Data><Timeout>5000</Timeout></Validate></InitCmd>\n";
    s += " </InitCmds>\n</Slave>\n";
  }
  s += "<Cyclic><CycleTime>1000</CycleTime><Frame><Cmd><State>SAFEOP</State><State>OP</State>"
       "<Cmd>12</Cmd><Addr>#x01000000</Addr><DataLength>200</DataLength><Cnt>3</Cnt>"
       "<InputOffs>26</InputOffs><OutputOffs>26</OutputOffs></Cmd></Frame></Cyclic>\n";
  s += "<ProcessImage><Inputs><ByteSize>2048</ByteSize>\n";
  // Variables are dealt out to the slave names in turn, and the inner conditional avoids a modulo
  // by zero when there are no slaves. Offsets are packed 16 bits apart, so variable 3 sits at bit
  // 48.
  for (int v = 0; v < variables; ++v)
    s += " <Variable><Name>Term " + std::to_string(v % (slaves ? slaves : 1)) + ".Channel.Value " +
         std::to_string(v) + "</Name><DataType>UINT</DataType><BitSize>16</BitSize><BitOffs>" +
         std::to_string(v * 16) + "</BitOffs></Variable>\n";
  s += "</Inputs></ProcessImage>\n</Config>\n</EtherCATConfig>\n";
  return s;
}

namespace {

SectionCounts* C(void* user) { return static_cast<SectionCounts*>(user); }

// Serves the descriptor types for which nothing is released here; D only gives each instance the
// signature its setter needs.
template <typename D>
void End(void* u, D*) {
  ++C(u)->ends;
}

void SlaveEnd(void* u, DescSlave* d) {
  ++C(u)->ends;
  EcatDescSlaveFreeOwned(d);
}
void SmEnd(void* u, DescSyncMgrSettings* d, uint32_t) {
  ++C(u)->ends;
  EcatDescSyncMgrSettingsFreeOwned(d);
}
void PdoEnd(void* u, int, DescRxTxPdo* d) {
  // Counts the PDO and each of its entries, so a generated PDO with 12 entries adds 13. entryCount
  // has to be read before the descriptor's owned parts are freed.
  C(u)->ends += 1u + d->entryCount;
  EcatDescRxTxPdoFreeOwned(d);
}
void CmdEnd(void* u, DescCyclicCmd* d) {
  ++C(u)->ends;
  EcatDescCyclicCmdFreeOwned(d);
}
void VariableEnd(void* u, DescVariable* d) {
  ++C(u)->ends;
  EcatDescVariableFreeOwned(d);
}
void Error(void* u, const char*, const char*, int, long, long) { ++C(u)->errors; }

}  // namespace

// Start handlers are left null because only ends are counted. Sections without a setter call here,
// such as Cyclic and Frame, do not show up in the totals.
void AttachCounting(EcatXmlParser* p, SectionCounts* counts) {
  EcatXmlSetUserData(p, counts);
  EcatXmlSetMasterHandlers(p, nullptr, End<DescMaster>);
  EcatXmlSetSlaveHandlers(p, nullptr, SlaveEnd);
  EcatXmlSetProcessDataHandlers(p, nullptr, End<DescProcessData>);
  EcatXmlSetSyncMgrSettingsHandlers(p, nullptr, SmEnd);
  EcatXmlSetRxTxPdoHandlers(p, nullptr, PdoEnd);
  EcatXmlSetMailboxHandlers(p, nullptr, End<DescMailbox>);
  EcatXmlSetCoEInitCmdHandlers(p, nullptr, End<DescCanInitCmd>);
  EcatXmlSetInitCmdHandlers(p, nullptr, End<DescInitCmd>);
  EcatXmlSetCyclicCmdHandlers(p, nullptr, CmdEnd);
  EcatXmlSetVariableHandlers(p, nullptr, VariableEnd);
  EcatXmlSetErrorHandler(p, Error);
}

// Also returns 0 when no parser could be created. chunkSize must be above zero because pos
// advances by it, and counts is added to, not reset.
int ParseCounting(const std::string& doc, size_t chunkSize, SectionCounts* counts) {
  EcatXmlParser* p = EcatXmlParserCreate(nullptr);
  if (!p) return 0;
  AttachCounting(p, counts);
  int ok = 1;
  // The last piece is cut to what is left: 10 bytes with chunkSize 4 go in as 4, 4 and 2. The loop
  // stops at the first rejected piece.
  for (size_t pos = 0; pos < doc.size() && ok; pos += chunkSize) {
    size_t n = doc.size() - pos < chunkSize ? doc.size() - pos : chunkSize;
    ok = EcatXmlParse(p, doc.data() + pos, static_cast<int>(n), 0);
  }
  // An empty call with the last argument set marks the end of the document. It is skipped after a
  // failure, and is the only call for an empty document.
  if (ok) ok = EcatXmlParse(p, "", 0, 1);
  EcatXmlParserFree(p);
  return ok;
}

}  // namespace ecatmprs_test
