// Fuzz target: arbitrary bytes as the peer's stream, read by the client
// channel's message framing (which closes a stream it cannot frame) and by
// the whole-message reads of the socket layer.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "modules/ecatchannel/src/ecatchannel/ecat_channel.h"

namespace {

constexpr int kMaxMessages = 4096;

// A stream that holds data and then ends; -1 when no socket pair is left.
int StreamOf(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL, 0) | O_NONBLOCK);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fds[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fds[1]);
  return fds[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* client = static_cast<EcatClientChannel*>(calloc(1, sizeof(EcatClientChannel)));
  auto* stream = static_cast<EcatChannel*>(EcatMalloc(sizeof(EcatChannel)));
  if (client != nullptr && stream != nullptr) {
    stream->socket = StreamOf(data, size);
    stream->server = 0;
    // A broken stream is closed and freed by the channel itself.
    client->channel = stream;
    stream = nullptr;
    for (int i = 0; i < kMaxMessages && client->channel != nullptr && client->channel->socket >= 0; ++i) {
      uint8_t payload[520];
      uint32_t received = 0;
      uint32_t transaction = 0;
      if (EcatClientChannelReceive(client, payload, sizeof payload, &received, &transaction, 0) != 0) break;
    }
    EcatChannelClose(client->channel);
  }
  EcatFree(stream);
  free(client);

  EcatChannel channel{StreamOf(data, size), 0};
  if (channel.socket < 0) return 0;
  static uint8_t message[ECAT_CHANNEL_BUFFER_SIZE];
  for (int i = 0; i < kMaxMessages; ++i) {
    uint32_t length = 0;
    if (EcatChannelReceiveFullMessage(&channel, message, sizeof message, &length, 0) != 0) break;
  }
  close(channel.socket);
  return 0;
}
