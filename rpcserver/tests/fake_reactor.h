/* Test support: a reactor without sockets. A test feeds bytes into a
 * channel's receive buffer and reads what was posted; the pipe and the
 * connection code see the reactor interface only. Posts are recorded with
 * the address they were made from (a sent body must be posted straight from
 * its blob). Get and post failures and a full send buffer can be staged.
 * One thread at a time. */
#ifndef ECATMRPC_TESTS_FAKE_REACTOR_H
#define ECATMRPC_TESTS_FAKE_REACTOR_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "socket/fsocket.h"

class FakeReactor : public CSocketThread {
 public:
  struct Post {
    const void* data;
    uint32_t length;
  };
  struct Channel {
    std::vector<uint8_t> received; /* bytes not yet taken start at readAt */
    size_t readAt = 0;
    std::vector<uint8_t> sent; /* everything posted, in order */
    std::vector<Post> posts;
    size_t room = SIZE_MAX; /* bytes the send buffer takes from now */
    int failGetAfter = -1;  /* takes until one fails (-1: none) */
    bool closed = false;
  };

  /* Adds (or reopens) a channel. */
  Channel& Open(uint32_t channelId);
  Channel& At(uint32_t channelId) { return channels_[channelId]; }
  /* Appends bytes to the channel's receive buffer; the bytes waiting now. */
  uint32_t Feed(uint32_t channelId, const void* bytes, size_t length);
  uint32_t Waiting(uint32_t channelId);

  int32_t Start() override { return kFsOk; }
  void Stop() override {}
  void PostOperation(int32_t, uint64_t) override {}
  void SetTimeOut(uint32_t) override {}
  void SetNotificationHandler(CSocketThreadNotify*) override {}
  int32_t OpenPort(uint16_t*) override { return kFsFailed; }
  int32_t ClosePort(uint16_t) override { return kFsFailed; }
  int32_t JoinMulticastGroup(const char*, uint16_t, uint32_t*) override { return kFsFailed; }
  int32_t OpenUDPPort(uint16_t, uint32_t*) override { return kFsFailed; }
  int32_t Connect(const char*, uint16_t, uint32_t*) override { return kFsFailed; }
  /* Marks the channel closed: later takes and posts fail as for a removed
   * channel. */
  int32_t CloseChannel(uint32_t channelId) override;
  int32_t PostData(uint32_t channelId, const void* data, uint32_t length) override;
  int32_t GetData(uint32_t channelId, void* buffer, uint32_t length) override;
  int32_t PeekData(uint32_t channelId, void* buffer, uint32_t* length) override;
  int32_t ResetData(uint32_t channelId, uint32_t count) override;

 private:
  Channel* Live(uint32_t channelId);
  std::map<uint32_t, Channel> channels_;
};

#endif
