// Stand-in resource broker for tests: serves the broker requests of the
// master library on 127.0.0.1 with the library's own service channel and
// bookkeeping, one thread, one manager record.
//
//   resource_broker [switches] PORT        (0 = an ephemeral port)
//
// The first line on standard output is the bound port; then one line per data
// message: "request CODE INSTANCE NAME". Switches for failure tests:
//   --refuse-connects       answer every connect with a refusal (bit 0x8000)
//   --silent                accept connections and never answer
//   --drop-after N          close a client's connection after N data messages
//   --fail CODE:RESULT      answer request CODE with 9 and RESULT
//   --ignore CODE           leave request CODE unanswered
//   --stale-reply           send a reply with a wrong transaction number first
//   --late CODE:MS          answer the first request CODE MS milliseconds late
//                           (its bookkeeping is done at once), serving nobody
//                           meanwhile
//   --late-connect MS       start serving MS milliseconds after the first
//                           connection comes: its connect is answered that
//                           late
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "modules/ecatchannel/src/ecatchannel/ecat_channel.h"
#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_master_srb.h"
#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_srb_info.h"

namespace {

// The handler only sets this flag; the serving loops test it between their bounded waits and then
// leave in order.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// The longest idle wait, 100 ms, and so about how late an idle broker notices g_stop.
constexpr uint64_t kPollNs = 100000000ull;
constexpr uint64_t kReplyTimeoutNs = 1000000000ull;
// Bounds the connections that ServeRaw holds open; further ones are closed at once.
constexpr uint32_t kMaxRawClients = 64;

// dropAfter, failCode, lateCode and lateConnectMs are off at 0. The port stays text and points
// into argv.
struct Options {
  const char* port = nullptr;
  bool refuseConnects = false;
  bool silent = false;
  uint32_t dropAfter = 0;
  uint32_t failCode = 0;
  uint32_t failResult = 0;
  uint32_t ignoreCode = 0;
  bool staleReply = false;
  uint32_t lateCode = 0;
  uint32_t lateMs = 0;
  uint32_t lateConnectMs = 0;
};

// Reads decimal, 0x hexadecimal or 0 octal and accepts a colon as the end. For "3:7" the call on
// the whole text gives 3, and a second call behind the colon gives 7. "12x" is refused and leaves
// the value alone. A null text, which stands for a missing operand, is refused too.
bool ParseNumber(const char* text, uint32_t* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const unsigned long number = strtoul(text, &end, 0);
  if (*end != '\0' && *end != ':') return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

// A switch whose operand is missing or malformed matches no branch and, as it begins with '-',
// cannot pass as the port either, so it ends in the final false. A second port does the same.
bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (strcmp(arg, "--refuse-connects") == 0) {
      options->refuseConnects = true;
    } else if (strcmp(arg, "--silent") == 0) {
      options->silent = true;
    } else if (strcmp(arg, "--stale-reply") == 0) {
      options->staleReply = true;
    } else if (strcmp(arg, "--drop-after") == 0 && ParseNumber(next, &options->dropAfter)) {
      ++i;
    } else if (strcmp(arg, "--late-connect") == 0 && ParseNumber(next, &options->lateConnectMs)) {
      ++i;
    } else if (strcmp(arg, "--ignore") == 0 && ParseNumber(next, &options->ignoreCode)) {
      ++i;
    } else if (strcmp(arg, "--fail") == 0 && next != nullptr && strchr(next, ':') != nullptr &&
               ParseNumber(next, &options->failCode) && ParseNumber(strchr(next, ':') + 1, &options->failResult)) {
      ++i;
    } else if (strcmp(arg, "--late") == 0 && next != nullptr && strchr(next, ':') != nullptr &&
               ParseNumber(next, &options->lateCode) && ParseNumber(strchr(next, ':') + 1, &options->lateMs)) {
      ++i;
    } else if (arg[0] != '-' && options->port == nullptr) {
      options->port = arg;
    } else {
      return false;
    }
  }
  return options->port != nullptr;
}

// Connections that are accepted and then refused or ignored.
int ServeRaw(EcatChannel* listening, const Options& options) {
  EcatChannel* clients[kMaxRawClients] = {};
  uint32_t count = 0;
  while (g_stop == 0) {
    uint8_t state = ECAT_CHANNEL_WAIT_READ;
    // A timeout also comes back as nonzero, and the loop then looks at g_stop again.
    if (EcatChannelWaitStateChange(&listening, 1, &state, kPollNs) != 0) continue;
    EcatChannel* accepted = nullptr;
    if (EcatChannelCheckIncomingConnections(listening, &accepted) != 0) continue;
    if (options.refuseConnects) {
      uint8_t request[ECAT_CHANNEL_HEADER_SIZE];
      uint32_t size = 0;
      // The connect message is read before it is refused, and anything else gets no reply. A
      // client that sends nothing holds up the single thread for at most kReplyTimeoutNs, 1
      // second.
      if (EcatChannelReceiveFullMessage(accepted, request, sizeof request, &size, kReplyTimeoutNs) == 0 &&
          request[0] == ECAT_CHANNEL_MSG_CONNECT) {
        // Bytes 4 and 5 form 0x8045 in little-endian order, which has the refusal bit 0x8000 set.
        const uint8_t reply[ECAT_CHANNEL_HEADER_SIZE] = {ECAT_CHANNEL_MSG_CONNECT_REPLY, 0, 0, 0, 0x45, 0x80, 0, 0};
        EcatChannelSendFullMessage(accepted, reply, sizeof reply, kReplyTimeoutNs);
      }
    }
    if (count < kMaxRawClients) {
      // The connection stays open, since closing it would show the client a lost link instead of a
      // refusal or silence.
      clients[count++] = accepted;
    } else {
      EcatChannelClose(accepted);
    }
  }
  for (uint32_t i = 0; i < count; ++i) EcatChannelClose(clients[i]);
  return 0;
}

// Leaves name and value as they are, so a property value already written into the request travels
// back with the reply.
void PutReply(EcatMasterSRBRequest* reply, uint32_t code, uint32_t instanceId) {
  EcatChannelPutLe32(&reply->code, code);
  EcatChannelPutLe32(&reply->instanceId, instanceId);
}

// The result goes into the first four bytes of name. Both text fields are cleared first, so
// nothing of the request's texts is sent back; instanceId stays.
void PutError(EcatMasterSRBRequest* reply, uint32_t result) {
  memset(reply->name, 0, sizeof reply->name);
  memset(reply->value, 0, sizeof reply->value);
  EcatChannelPutLe32(&reply->code, ECAT_SRB_REPLY_ERROR);
  EcatChannelPutLe32(reply->name, result);
}

// The bookkeeping's answer to one request, written over the request.
void Answer(SRBManagerInfo* manager, uint32_t clientHandle, EcatMasterSRBRequest* request) {
  // Code and id are taken out first because the reply is written over the same structure.
  const uint32_t code = EcatChannelGetLe32(&request->code);
  const uint32_t id = EcatChannelGetLe32(&request->instanceId);
  uint32_t rc = 0;
  uint32_t holder = 0;
  switch (code) {
    case ECAT_SRB_REQUEST_REGISTER: {
      uint32_t assigned = 0;
      // The manager chooses the id, and the one in the request is not used. The record is tied to
      // clientHandle, and the client learns its id from the reply's instanceId.
      rc = SRBManagerInfoGenerateInstanceId(manager, &assigned);
      if (rc == 0) rc = SRBManagerInfoRegMaster(manager, assigned, clientHandle);
      if (rc == 0) {
        // In a register request this field carries a number, not text, and it must not go back as
        // a name.
        memset(request->name, 0, sizeof request->name);
        PutReply(request, ECAT_SRB_REPLY_REGISTERED, assigned);
        return;
      }
      break;
    }
    case ECAT_SRB_REQUEST_SET_PROPERTY:
      rc = SRBManagerInfoSetProperty(manager, id, request->name, request->value);
      break;
    case ECAT_SRB_REQUEST_BIND:
      // The holder is only needed for the call; the client sees the result code alone.
      rc = SRBManagerInfoBindResource(manager, id, request->name, &holder);
      break;
    case ECAT_SRB_REQUEST_UNBIND:
      rc = SRBManagerInfoUnbindResource(manager, id, request->name);
      break;
    case ECAT_SRB_REQUEST_DELETE_PROPERTY:
      rc = SRBManagerInfoDeleteProperty(manager, id, request->name);
      break;
    case ECAT_SRB_REQUEST_UNREGISTER:
      rc = SRBManagerInfoUnregMaster(manager, id);
      break;
    case ECAT_SRB_REQUEST_GET_PROPERTY:
      rc = SRBManagerInfoGetProperty(manager, id, request->name, request->value, sizeof request->value);
      if (rc == 0) {
        PutReply(request, ECAT_SRB_REPLY_PROPERTY, id);
        return;
      }
      // Whatever the lookup's own error was, the client gets ECAT_E_ENTRYEMPTY.
      rc = ECAT_E_ENTRYEMPTY;
      break;
    default:
      rc = ECAT_E_INVALIDARG;
      break;
  }
  // When a set, bind, unbind, delete or unregister succeeds, nothing is written: the request
  // itself goes back unchanged as the positive answer.
  if (rc != 0) PutError(request, rc);
}

// Splits the time because the nanosecond part must stay below one second: 1500 ms becomes 1 s and
// 500000000 ns. An interrupted sleep continues with the remainder, which nanosleep writes back,
// unless g_stop was set.
void Pause(uint32_t ms) {
  struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && g_stop == 0) continue;
}

// Handles one request at a time: log it, skip it if ignored, fail or book it, delay, send the
// stale reply, send the real one, drop the client. A delay therefore holds up the other clients as
// well.
int Serve(EcatServiceChannel* service, const Options& options) {
  SRBManagerInfo* manager = nullptr;
  if (SRBManagerInfoCreate(&manager) != 0) return 1;
  // A broker slow to answer the first connect: it waits in the backlog.
  if (options.lateConnectMs != 0) {
    EcatChannel* listening = service->listening;
    uint8_t state = ECAT_CHANNEL_WAIT_READ;
    // Only watches for the connection and does not accept it. The state is set again for each try,
    // because the call writes its result there.
    while (g_stop == 0 && EcatChannelWaitStateChange(&listening, 1, &state, kPollNs) != 0) {
      state = ECAT_CHANNEL_WAIT_READ;
    }
    Pause(options.lateConnectMs);
  }
  uint32_t messages = 0;
  bool lateDone = false;
  while (g_stop == 0) {
    EcatMasterSRBRequest request;
    // A message shorter than the structure then leaves zeros in the rest.
    memset(&request, 0, sizeof request);
    uint32_t size = 0;
    uint32_t transaction = 0;
    uint32_t clientHandle = 0;
    if (EcatServiceChannelReceive(service, &request, sizeof request, &size, &transaction, &clientHandle, kPollNs) !=
        0) {
      continue;
    }
    // Texts from a client end inside their fields.
    request.name[sizeof request.name - 1] = '\0';
    request.value[sizeof request.value - 1] = '\0';
    const uint32_t code = EcatChannelGetLe32(&request.code);
    const uint32_t id = EcatChannelGetLe32(&request.instanceId);
    // A register request holds a 32-bit number in name, so it is printed with %u instead of as
    // text.
    if (code == ECAT_SRB_REQUEST_REGISTER) {
      printf("request %u %u %u\n", code, id, EcatChannelGetLe32(request.name));
    } else {
      printf("request %u %u %s\n", code, id, request.name);
    }
    // Standard output is fully buffered on a pipe. Flushing before the reply means that a client
    // with its answer in hand can count on the line being there.
    fflush(stdout);
    // Counts the messages of all clients together, ignored ones included.
    ++messages;
    // An ignored request does not reach the bookkeeping either.
    if (code == options.ignoreCode) continue;
    // A request that is made to fail is not booked, so the manager's record stays as it was.
    if (options.failCode != 0 && code == options.failCode) {
      PutError(&request, options.failResult);
    } else {
      Answer(manager, clientHandle, &request);
    }
    // Only the first match is late, so a client's second attempt is answered promptly.
    if (options.lateCode != 0 && code == options.lateCode && !lateDone) {
      lateDone = true;
      Pause(options.lateMs);
    }
    // The low 16 bits of the transaction are the client id and the high 16 the sequence:
    // 0x00050002 gives 0x00040002, and sequence 0 wraps to 0xFFFF. The real reply follows, so the
    // client has to pass over this one.
    if (options.staleReply) {
      // Same client id, an earlier sequence: a reply of an exchange that
      // timed out.
      const uint32_t stale = (transaction & 0xFFFFu) | (((transaction >> 16) - 1u) & 0xFFFFu) << 16;
      EcatMasterSRBRequest wrong;
      memset(&wrong, 0, sizeof wrong);
      PutError(&wrong, ECAT_E_FAIL);
      EcatServiceChannelSend(service, &wrong, sizeof wrong, stale, kReplyTimeoutNs);
    }
    EcatServiceChannelSend(service, &request, sizeof request, transaction, kReplyTimeoutNs);
    // The client of the current message is closed after its reply. With N = 2 and the second
    // message ignored, the check is first reached again at the third, which is why it uses >= and
    // not ==.
    if (options.dropAfter != 0 && messages >= options.dropAfter) {
      for (EcatMapItem* item = service->clients->first; item != nullptr; item = item->next) {
        auto* client = static_cast<EcatServiceChannelClient*>(item->data);
        if (client->handle == clientHandle) {
          EcatServiceChannelRemoveClientChannel(service, EcatChannelGetSysId(client->channel));
          // The walk must stop here, since the removal may have taken the current item with it.
          break;
        }
      }
      messages = 0;
    }
  }
  SRBManagerInfoDestroy(manager);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: %s [--refuse-connects] [--silent] [--drop-after N] [--fail CODE:RESULT] [--ignore CODE] "
            "[--stale-reply] [--late CODE:MS] [--late-connect MS] PORT\n",
            argv[0]);
    return 2;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  // The zeroed flags leave out SA_RESTART, so a signal also interrupts a blocking wait.
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Writing to a client that has gone then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  char address[64];
  // The precision limits the port text to 16 characters, so the address fits the buffer.
  snprintf(address, sizeof address, "127.0.0.1:%.16s", options.port);
  int status = 0;
  // These modes refuse connects by hand or leave them unanswered, so they use a bare channel
  // instead of the service channel.
  if (options.refuseConnects || options.silent) {
    EcatChannel* listening = nullptr;
    if (EcatChannelCreate(address, nullptr, &listening) != 0) {
      fprintf(stderr, "resource_broker: cannot listen on %s\n", address);
      return 1;
    }
    printf("%u\n", EcatChannelGetLocalPort(listening));
    fflush(stdout);
    status = ServeRaw(listening, options);
    EcatChannelClose(listening);
  } else {
    EcatServiceChannel* service = nullptr;
    if (EcatServiceChannelCreate(nullptr, address, &service) != 0) {
      fprintf(stderr, "resource_broker: cannot listen on %s\n", address);
      return 1;
    }
    // Printed only once the socket listens, so whoever reads the port can connect at once. It is
    // asked from the channel because the argument may have been 0.
    printf("%u\n", EcatChannelGetLocalPort(service->listening));
    fflush(stdout);
    status = Serve(service, options);
    EcatServiceChannelDestroy(service);
  }
  return status;
}
