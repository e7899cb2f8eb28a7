// The connection server (ecat_server.h).
#include "server/ecat_server.h"

#include <arpa/inet.h>
#include <time.h>

#include <new>
#include <vector>

#include "ecatmqel/ecat_result.h"
#include "executor/rpc_executor.h"
#include "gateway/ecat_over_udp.h"

namespace {

// The pipes' clock: CLOCK_MONOTONIC in microseconds.
uint64_t NowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// How long ago `last` was at `now`. Other threads stamp a connection's life
// after `now` was read: such a stamp is no age (the difference of the two
// would wrap to an age of centuries).
uint64_t Since(uint64_t now, uint64_t last) { return now > last ? now - last : 0; }

}  // namespace

CEcatServer::~CEcatServer() { Stop(); }

int32_t CEcatServer::SetBindAddress(const char* address) {
  in_addr parsed{};
  if (address != nullptr && address[0] != '\0' && inet_pton(AF_INET, address, &parsed) != 1) return kFsFailed;
  bindAddress_ = address == nullptr ? "" : address;
  return kFsOk;
}

int32_t CEcatServer::Start() {
  if (port_.load() == 0) return kFsFailed;
  {
    std::lock_guard<std::mutex> guard(pipesLock_);
    if (socketThread_ != nullptr) return kFsFailed;
  }
  const int32_t started = StartService();
  // A service that failed half-way leaves nothing running: no RPC port
  // without its gateway, no reactor without a port.
  if (started != kFsOk) Stop();
  return started;
}

int32_t CEcatServer::StartService() {
  std::shared_ptr<CFSocketThread> reactor;
  try {
    reactor = std::make_shared<CFSocketThread>();
  } catch (const std::bad_alloc&) {
    return static_cast<int32_t>(ECAT_E_NOMEMORY);
  }
  if (reactor->CreateWakeUpSocket() != kFsOk) return static_cast<int32_t>(ECAT_E_NOMEMORY);
  reactor->SetBindAddress(bindAddress_.c_str());
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    reactor->ContinueChannelIds(lastChannelId_);
  }
  reactor->SetTimeOut(kFsDefaultIdleTimeOut);
  reactor->SetNotificationHandler(this);
  {
    std::lock_guard<std::mutex> guard(pipesLock_);
    socketThread_ = reactor;
  }
  if (reactor->Start() != kFsOk) return static_cast<int32_t>(ECAT_E_THREADINIT);

  uint16_t candidate = port_.load();
  for (uint32_t attempts = kRpcPortAttempts;;) {
    uint16_t bound = candidate;
    const int32_t opened = reactor->OpenPort(&bound);
    if (opened == kFsOk) {
      port_.store(bound);
      break;
    }
    candidate = candidate == 65535 ? 1 : static_cast<uint16_t>(candidate + 1);
    port_.store(candidate);
    if (--attempts == 0) {
      port_.store(0);
      return opened;
    }
  }

  if (gatewayHandler_ == nullptr) return kFsOk;
  const uint32_t wanted = gatewayHandler_->GetPort();
  uint16_t gatewayPort = wanted == 0 || wanted > 65535 ? kGatewayDefaultPort : static_cast<uint16_t>(wanted);
  uint32_t udpChannel = kRpcNoChannel;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    gatewayPort_ = gatewayPort;
    gatewayHandler_->SetSocketThread(reactor.get());
    const int32_t udp = reactor->OpenUDPPort(gatewayPort, &udpChannel);
    if (udp != kFsOk) return udp;
    gatewayChannel_ = udpChannel;
  }
  return reactor->OpenPort(&gatewayPort);
}

void CEcatServer::Stop() {
  std::shared_ptr<CFSocketThread> reactor;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    RemoveAllChannels();
    std::lock_guard<std::mutex> pipes(pipesLock_);
    reactor = socketThread_;
  }
  if (reactor == nullptr) return;
  // Not under the server lock: the reactor thread may be waiting for it.
  reactor->Stop();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  lastChannelId_ = reactor->LastChannelId();
  {
    std::lock_guard<std::mutex> pipes(pipesLock_);
    pipes_.clear();
    socketThread_.reset();
  }
  gatewayChannel_ = kRpcNoChannel;
  gatewayPort_ = 0;
  gatewayStreams_.clear();
  if (gatewayHandler_ != nullptr) gatewayHandler_->SetSocketThread(nullptr);
}

int32_t CEcatServer::Restart(uint16_t port) {
  Stop();
  port_.store(port);
  return Start();
}

std::shared_ptr<CEcatPipe> CEcatServer::FindPipe(uint32_t channelId) {
  std::lock_guard<std::mutex> guard(pipesLock_);
  const auto found = pipes_.find(channelId);
  return found == pipes_.end() ? nullptr : found->second;
}

std::shared_ptr<CEcatPipe> CEcatServer::GetPipe(uint32_t channelId) { return FindPipe(channelId); }

size_t CEcatServer::PipeCount() {
  std::lock_guard<std::mutex> guard(pipesLock_);
  return pipes_.size();
}

uint32_t CEcatServer::GetGatewayChannel() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return gatewayChannel_;
}

uint32_t CEcatServer::SendCommand(uint32_t channelId, CRPCCommand* command) {
  if (command == nullptr) return 0;
  const std::shared_ptr<CEcatPipe> pipe = FindPipe(channelId);
  if (pipe == nullptr || command->SendList().SerializeData() == 0) return 0;
  return SendCommandAsBlob(channelId, command->SendList().GetBlob(), command->GetId());
}

uint32_t CEcatServer::SendCommandAsBlob(uint32_t channelId, CEcatBlob* blob, uint32_t tag) {
  if (blob == nullptr) return 0;
  // The reactor is held too: a Stop meanwhile must not free it under the
  // pipe's posts.
  std::shared_ptr<CEcatPipe> pipe;
  std::shared_ptr<CFSocketThread> reactor;
  {
    std::lock_guard<std::mutex> guard(pipesLock_);
    const auto found = pipes_.find(channelId);
    if (found == pipes_.end()) return 0;
    pipe = found->second;
    reactor = socketThread_;
  }
  return pipe->SendData(blob, tag);
}

bool CEcatServer::MayAnswer(uint32_t channelId, uint64_t answerBytes) {
  const std::shared_ptr<CEcatPipe> pipe = FindPipe(channelId);
  if (pipe == nullptr) return true;
  const uint64_t own = pipe->GetUnsentBytes();
  if (own != 0 && own + answerBytes > kRpcAnswerBytesPerConnection) return false;
  if (own == 0 && answerBytes <= kRpcAnswerBytesFree) return true;
  const uint64_t total = UnsentBytes();
  return total == 0 || total + answerBytes <= kRpcAnswerBytesTotal;
}

bool CEcatServer::MayRead(uint32_t channelId) {
  const std::shared_ptr<CEcatPipe> pipe = FindPipe(channelId);
  return pipe == nullptr || pipe->MayTake();
}

void CEcatServer::CheckChannelAlive(uint32_t channelId) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<std::shared_ptr<CEcatPipe>> checked;
  {
    std::lock_guard<std::mutex> pipes(pipesLock_);
    for (const auto& [id, pipe] : pipes_)
      if (channelId == 0 || id == channelId) checked.push_back(pipe);
  }
  const uint64_t now = NowMicroseconds();
  for (const auto& pipe : checked) {
    if (Since(now, pipe->GetLastActivity()) > static_cast<uint64_t>(aliveTimeOut_))
      RemoveChannel(pipe->GetChannelId());
    else
      pipe->SendDummy();
  }
}

bool CEcatServer::CloseIdle(uint32_t channelId, bool stream) {
  const uint64_t now = NowMicroseconds();
  const uint64_t idle = uint64_t{idleSeconds_.load()} * 1000000u;
  std::vector<uint32_t> idlePipes;
  std::vector<uint32_t> idleStreams;
  size_t pipes = 0;
  try {
    std::lock_guard<std::mutex> guard(pipesLock_);
    pipes = pipes_.size();
    for (const auto& [id, pipe] : pipes_) {
      // Commands of it waiting their turn or running, nothing unsent: the
      // server is busy for it, it is not idle. A frame it stopped sending
      // in the middle is no command.
      const bool served = pipe->CommandsHeld() != 0 && pipe->GetUnsentBytes() == 0;
      if ((channelId == 0 || id == channelId) && !served && Since(now, pipe->GetLastCommand()) > idle)
        idlePipes.push_back(id);
    }
    for (const auto& [id, last] : gatewayStreams_)
      if ((channelId == 0 || id == channelId) && Since(now, last) > idle) idleStreams.push_back(id);
  } catch (const std::bad_alloc&) {
    // No room to list them: closed at a later report.
  }
  for (const uint32_t id : idlePipes) RemoveChannel(id);
  for (const uint32_t id : idleStreams) {
    gatewayStreams_.erase(id);
    if (gatewayHandler_ != nullptr) gatewayHandler_->ChannelClosed(id);
    CloseAtOnce(id);
  }
  return stream ? gatewayStreams_.size() < kGatewayStreams : pipes - idlePipes.size() < kRpcMaxConnections;
}

void CEcatServer::AddChannel(uint32_t channelId, uint32_t peer) {
  // Past the cap, with no connection idle to make room, the connection is
  // closed at once: one client's connections cannot use up the descriptors
  // select() watches.
  if (PipeCount() >= kRpcMaxConnections && !CloseIdle(0, false)) {
    CloseAtOnce(channelId);
    return;
  }
  std::lock_guard<std::mutex> guard(pipesLock_);
  if (socketThread_ == nullptr) return;
  try {
    auto pipe = std::make_shared<CEcatPipe>(channelId);
    pipe->SetPeer(peer);
    pipe->SetSocketThread(socketThread_.get());
    pipe->SetUnsentTotal(unsentTotal_);
    pipe->SetRequestTotal(heldTotal_);
    pipes_[channelId] = std::move(pipe);
  } catch (const std::bad_alloc&) {
    // No pipe: the connection cannot be served.
    socketThread_->CloseChannel(channelId);
  }
}

void CEcatServer::RemoveChannel(uint32_t channelId) {
  // Pipes go only under the server lock, held here: the one found stays
  // until erased below.
  if (FindPipe(channelId) == nullptr) return;
  // What the connection left half done (a chunked load) goes with it; told
  // while its pipe still counts, outside the pipe-table lock (taken last).
  if (commandSink_ != nullptr) commandSink_->ConnectionClosed(channelId);
  std::shared_ptr<CEcatPipe> removed;
  {
    std::lock_guard<std::mutex> guard(pipesLock_);
    const auto found = pipes_.find(channelId);
    if (found == pipes_.end()) return;
    removed = std::move(found->second);
    pipes_.erase(found);
    socketThread_->CloseChannel(channelId);
  }
  // Dropped outside the table lock: a send holding it may still finish.
  removed.reset();
}

void CEcatServer::RemoveAllChannels() {
  if (commandSink_ != nullptr) {
    std::vector<uint32_t> ids;
    try {
      std::lock_guard<std::mutex> guard(pipesLock_);
      for (const auto& entry : pipes_) ids.push_back(entry.first);
    } catch (const std::bad_alloc&) {
      // Untold: the owner's stop drops what they left open.
    }
    for (const uint32_t id : ids) commandSink_->ConnectionClosed(id);
  }
  std::map<uint32_t, std::shared_ptr<CEcatPipe>> removed;
  {
    std::lock_guard<std::mutex> guard(pipesLock_);
    removed.swap(pipes_);
    for (const auto& entry : removed) socketThread_->CloseChannel(entry.first);
  }
}

void CEcatServer::OnFail(uint32_t channelId, int32_t) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  gatewayStreams_.erase(channelId);
  if (gatewayHandler_ != nullptr && FindPipe(channelId) == nullptr) gatewayHandler_->ChannelClosed(channelId);
  RemoveChannel(channelId);
}

void CEcatServer::CloseAtOnce(uint32_t channelId) {
  std::lock_guard<std::mutex> guard(pipesLock_);
  if (socketThread_ != nullptr) socketThread_->CloseChannel(channelId);
}

void CEcatServer::OnIdle(uint32_t channelId) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A silent connection is reported once per reactor idle time-out: closed
  // once it has been idle for the server's.
  CloseIdle(channelId, false);
}

void CEcatServer::OnOperation(int32_t, uint64_t) {}

void CEcatServer::OnAccept(uint16_t port, uint32_t channelId, const sockaddr_in& peer) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The gateway reads its own TCP connections.
  if (gatewayHandler_ != nullptr && gatewayPort_ != 0 && port == gatewayPort_) {
    // Past its cap a new stream is closed, the established ones stay. The
    // gateway closes streams of its own too: those are gone from the reactor.
    std::shared_ptr<CFSocketThread> reactor;
    {
      std::lock_guard<std::mutex> pipes(pipesLock_);
      reactor = socketThread_;
    }
    std::erase_if(gatewayStreams_, [&](const auto& stream) {
      uint32_t waiting = 0;
      return reactor == nullptr || reactor->PeekData(stream.first, nullptr, &waiting) == kFsNoChannel;
    });
    if (gatewayStreams_.size() >= kGatewayStreams && !CloseIdle(0, true)) {
      CloseAtOnce(channelId);
      return;
    }
    gatewayStreams_[channelId] = NowMicroseconds();
    gatewayHandler_->AcceptStream(channelId);
    return;
  }
  AddChannel(channelId, peer.sin_addr.s_addr);
}

void CEcatServer::OnConnect(uint32_t) {}

void CEcatServer::OnRead(uint32_t channelId, uint32_t bytesWaiting) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::shared_ptr<CEcatPipe> pipe = FindPipe(channelId);
  if (pipe != nullptr) {
    const uint32_t before = pipe->GetFrameCount();
    pipe->ProcessInputData(bytesWaiting);
    // A connection that trickles bytes and never completes a command.
    if (pipe->GetFrameCount() == before) CloseIdle(channelId, false);
    if (FindPipe(channelId) == nullptr) return;
    if (commandSink_ != nullptr && pipe->GetFrameCount() != before && commandSink_->AddRPCCommand(*pipe) != 0) {
      RemoveChannel(channelId);  // no memory for its commands
      return;
    }
    // Over its budgets: the client is held back until its commands have run.
    if (!pipe->MayTake()) {
      std::lock_guard<std::mutex> pipes(pipesLock_);
      if (socketThread_ != nullptr) socketThread_->PauseReading(channelId);
    }
    return;
  }
  if (gatewayHandler_ == nullptr) return;
  const auto stream = gatewayStreams_.find(channelId);
  if (stream != gatewayStreams_.end()) stream->second = NowMicroseconds();
  gatewayHandler_->ProcessInputData(channelId, bytesWaiting, channelId == gatewayChannel_ ? 1 : 0);
}

void CEcatServer::OnWrite(uint32_t channelId, uint32_t) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::shared_ptr<CEcatPipe> pipe = FindPipe(channelId);
  if (pipe != nullptr) pipe->SendData();
}

void CEcatServer::OnCloseChannel(uint32_t channelId, uint8_t) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (channelId == gatewayChannel_) {
    std::shared_ptr<CFSocketThread> reactor;
    {
      std::lock_guard<std::mutex> pipes(pipesLock_);
      reactor = socketThread_;
    }
    if (reactor != nullptr) reactor->CloseChannel(channelId);
    gatewayChannel_ = kRpcNoChannel;
    return;
  }
  gatewayStreams_.erase(channelId);
  if (gatewayHandler_ != nullptr && FindPipe(channelId) == nullptr) gatewayHandler_->ChannelClosed(channelId);
  RemoveChannel(channelId);
}
