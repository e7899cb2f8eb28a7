// The socketless reactor of the tests (fake_reactor.h).
#include "fake_reactor.h"

#include <string.h>

// Assigning a fresh Channel to an id already in use drops its bytes, posts, staged failures and
// closed mark. The returned reference stays valid while other channels are added, as std::map does
// not move its elements.
FakeReactor::Channel& FakeReactor::Open(uint32_t channelId) {
  channels_[channelId] = Channel{};
  return channels_[channelId];
}

// Null for an id never opened as well as for a closed one. The lookup uses find, so asking does
// not create the channel, whereas Feed, Waiting and CloseChannel do through operator[].
FakeReactor::Channel* FakeReactor::Live(uint32_t channelId) {
  auto found = channels_.find(channelId);
  return found == channels_.end() || found->second.closed ? nullptr : &found->second;
}

uint32_t FakeReactor::Feed(uint32_t channelId, const void* bytes, size_t length) {
  Channel& channel = channels_[channelId];
  // Taken bytes are dropped now and then, so long feeds stay small.
  if (channel.readAt > (1u << 16) && channel.readAt * 2 > channel.received.size()) {
    // With 70,000 of 100,000 bytes taken, the 30,000 still waiting move to the front and readAt
    // restarts at 0, so the waiting count is unchanged.
    channel.received.erase(channel.received.begin(), channel.received.begin() + channel.readAt);
    channel.readAt = 0;
  }
  const auto* from = static_cast<const uint8_t*>(bytes);
  channel.received.insert(channel.received.end(), from, from + length);
  return Waiting(channelId);
}

uint32_t FakeReactor::Waiting(uint32_t channelId) {
  const Channel& channel = channels_[channelId];
  return static_cast<uint32_t>(channel.received.size() - channel.readAt);
}

int32_t FakeReactor::CloseChannel(uint32_t channelId) {
  channels_[channelId].closed = true;
  return kFsOk;
}

// A refused post records nothing and leaves room as it was; SIZE_MAX means unlimited and is not
// counted down.
int32_t FakeReactor::PostData(uint32_t channelId, const void* data, uint32_t length) {
  Channel* channel = Live(channelId);
  if (channel == nullptr) return kFsNoChannel;
  if (length > kFsMaxIo) return kFsTooLong;
  if (length > channel->room) return kFsNoRoom;
  if (channel->room != SIZE_MAX) channel->room -= length;
  const auto* from = static_cast<const uint8_t*>(data);
  channel->sent.insert(channel->sent.end(), from, from + length);
  channel->posts.push_back({data, length});
  return kFsOk;
}

int32_t FakeReactor::GetData(uint32_t channelId, void* buffer, uint32_t length) {
  Channel* channel = Live(channelId);
  if (channel == nullptr) return kFsNoChannel;
  if (length > kFsMaxIo) return kFsTooLong;
  // With failGetAfter at 2, two takes get past this line and the third fails, leaving -1, so later
  // ones pass again. A failed take consumes no bytes.
  if (channel->failGetAfter >= 0 && channel->failGetAfter-- == 0) return kFsFailed;
  if (length > channel->received.size() - channel->readAt) return kFsNoRoom;
  if (length != 0) memcpy(buffer, channel->received.data() + channel->readAt, length);
  channel->readAt += length;
  return kFsOk;
}

// Leaves readAt alone, so the same bytes can be peeked again or taken.
int32_t FakeReactor::PeekData(uint32_t channelId, void* buffer, uint32_t* length) {
  Channel* channel = Live(channelId);
  if (channel == nullptr) return kFsNoChannel;
  const uint32_t waiting = static_cast<uint32_t>(channel->received.size() - channel->readAt);
  if (buffer == nullptr) {
    *length = waiting;
    return kFsOk;
  }
  if (*length > waiting) {
    *length = waiting;
    return kFsNoRoom;
  }
  memcpy(buffer, channel->received.data() + channel->readAt, *length);
  return kFsOk;
}

int32_t FakeReactor::ResetData(uint32_t channelId, uint32_t count) {
  Channel* channel = Live(channelId);
  if (channel == nullptr) return kFsNoChannel;
  const size_t waiting = channel->received.size() - channel->readAt;
  // A count of 0 drops everything waiting, and a larger count than that is capped, so readAt
  // cannot pass the end of received.
  channel->readAt += count == 0 || count > waiting ? waiting : count;
  return kFsOk;
}
