/*
 * Accepts clients on one thread and gives each admitted client a detached thread of its own, which
 * reads the room frame, checks the limits and the password, and then joins the room. The first
 * client in a room waits; the second pairs with it, and from then on each of the two threads
 * copies one direction. The last of them to finish removes the room and closes both sockets.
 * Clients, rooms and counts are shared under mu_, which is not held while copying or logging. Stop
 * shuts the sockets down and waits until the client threads have left.
 */
#include "relayd/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

#include "core/file.h"
#include "core/netaddr.h"
#include "core/strings.h"
#include "core/tcp.h"
#include "relay/frame.h"
#include "relayd/fd_stream.h"
#include "relayd/pump.h"

namespace drovelin::relayd {
namespace {

// Room names in log lines are cut to this many characters.
constexpr size_t kLogRoomChars = 8;
// "paired" goes to a client that is known to be reading; a stalled one is dropped.
constexpr Duration kPairedWriteTimeout = seconds(10);
// How often sources that have nothing left to remember are forgotten.
constexpr Duration kPruneSourcesEvery = seconds(30);
// A client refused on arrival is closed this much later, so that its room frame is taken in
// and it reads the refusal instead of a broken pipe. At most so many wait like that at once.
constexpr Duration kRefusalLinger = seconds(2);
constexpr size_t kMaxLingering = 256;

// A frame is a 4-byte length followed by the payload, so "error:room full" with its 15 characters
// becomes 19 bytes. One buffer lets it go out in one call.
std::string FrameBytes(std::string_view payload) {
  std::string out(4, '\0');
  PutU32(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(payload.size()));
  out += payload;
  return out;
}

bool SendFrameNow(int fd, std::string_view payload) {
  std::string bytes = FrameBytes(payload);
  return SendNow(fd, bytes.data(), bytes.size());
}

bool ValidRoomName(const std::string& room) {
  if (room.empty() || room.size() > kMaxRoomNameLength) return false;
  for (char ch : room) {
    // Only '!' to '~' pass, which keeps spaces and line breaks out of the log. Bytes above 127
    // fail too, whether char is signed or not.
    if (ch <= ' ' || ch > '~') return false;
  }
  return true;
}

// Compares in time that does not depend on where the texts differ, or on their lengths.
bool SamePassword(const std::string& a, const std::string& b) {
  // SHA-256 gives 32 bytes for either text, so passwords of different lengths still go through one
  // fixed-size comparison.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

std::string ShortRoom(const std::string& room) {
  return room.substr(0, kLogRoomChars);
}

void DefaultLog(const std::string& line) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

}  // namespace

// A Client and its Room hold each other by shared_ptr. Whoever takes the client out of the room
// must also reset the client's room, or neither is freed.
struct RelayServer::Client {
  int fd = -1;
  int wake_fd = -1;  // signalled once the client has been paired
  std::string addr;
  std::string source;              // what the per-source limits count it under
  bool waiting = false;            // counted as unpaired; guarded by mu_
  bool closed = false;             // guarded by mu_
  std::shared_ptr<PairLink> link;  // set when paired; guarded by mu_
  int link_index = 0;              // which end of the link this client is
  std::shared_ptr<Room> room;      // guarded by mu_
};

// While one client waits, waiter is set and ends is empty. Pairing clears waiter, fills ends and
// sets live_pumps to 2; the room goes when that count reaches 0.
struct RelayServer::Room {
  std::string name;
  std::shared_ptr<Client> waiter;  // the client waiting alone, if any
  bool paired = false;
  int live_pumps = 0;
  std::shared_ptr<Client> ends[2];  // both clients once paired
};

Result<std::unique_ptr<RelayServer>> RelayServer::Listen(RelayOptions options) {
  // A peer that vanishes mid-copy must cost an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto hp = SplitHostPort(options.listen);
  if (!hp.ok()) return Wrap("listen", hp.error());
  addrinfo hints{};
  // With no host, as in ":8080", the null node and AI_PASSIVE give the IPv6 wildcard address,
  // which also takes IPv4 once IPV6_V6ONLY is off.
  hints.ai_family = hp->host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  int gai =
      getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (gai != 0) return Errorf("listen %s: %s", options.listen.c_str(), gai_strerror(gai));
  int fd = socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1, off = 0;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // "[::]" serves IPv4 too, whatever the system's default for IPv6 sockets.
    if (list->ai_family == AF_INET6 && (hp->host.empty() || hp->host == "::")) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
  }
  if (fd < 0 || bind(fd, list->ai_addr, list->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    // Built before close and freeaddrinfo, which may overwrite errno.
    Error err = Wrap("listen " + options.listen, Error::FromErrno(errno));
    if (fd >= 0) close(fd);
    freeaddrinfo(list);
    return err;
  }
  freeaddrinfo(list);
  return std::unique_ptr<RelayServer>(new RelayServer(fd, std::move(options)));
}

// The limits are read from opts_ because options has been moved from by then; this needs opts_ to
// stay declared before sources_. The address comes from getsockname, so with port 0 Port() returns
// the port the system picked.
RelayServer::RelayServer(int fd, RelayOptions options)
    : listen_fd_(fd),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      opts_(std::move(options)),
      sources_(SourceLimits{opts_.max_waiting_per_source, opts_.join_rate,
                            static_cast<double>(opts_.join_burst)}),
      next_prune_(After(kPruneSourcesEvery)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  addr_ = SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
  auto hp = SplitHostPort(addr_);
  if (hp.ok()) port_ = std::atoi(hp->port.c_str());
}

// Stop waits for the client threads but not for Serve, so Serve must have returned before the
// server is destroyed. The listener and the wake descriptor are closed only here.
RelayServer::~RelayServer() {
  Stop();
  close(listen_fd_);
  close(wake_fd_);
}

// Called without mu_, from Serve's thread and from client threads, so opts_.log must stand calls
// at the same time.
void RelayServer::Log(const std::string& line) {
  if (opts_.log) {
    opts_.log(line);
  } else {
    DefaultLog(line);
  }
}

RelayStats RelayServer::Stats() const {
  std::lock_guard lock(mu_);
  return RelayStats{clients_.size(), waiting_, pairs_, threads_, sources_.size()};
}

RelayCounters RelayServer::Counters() const {
  std::lock_guard lock(mu_);
  RelayCounters c;
  c.clients_waiting = waiting_;
  c.pairs_active = pairs_;
  c.pairs_total = pairs_total_;
  c.refusals = refusals_;
  c.bytes_forwarded = bytes_done_;
  for (const auto& [name, room] : rooms_) {
    if (!room->paired) {
      ++c.rooms_waiting;
    } else if (room->ends[0] && room->ends[0]->link) {
      // RunPump adds a pair's bytes to bytes_done_ and erases its room under one lock, so a pair
      // is counted once: 1000 bytes from ended pairs and 200 on a live link give 1200.
      c.bytes_forwarded += room->ends[0]->link->bytes();
    }
  }
  return c;
}

void RelayServer::PruneSources() {
  std::vector<UnloggedRefusals> left_out;
  {
    std::lock_guard lock(mu_);
    left_out = sources_.Prune(Clock::now());
  }
  for (const auto& r : left_out) {
    Log(Sprintf("refused %zu more clients from %s (not logged one by one)", r.count,
                r.source.c_str()));
  }
}

void RelayServer::Serve() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    if (Clock::now() >= next_prune_) {
      PruneSources();
      next_prune_ = After(kPruneSourcesEvery);
    }
    CloseLingering(Clock::now());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Sleeps until the earlier of two chores: with pruning due in 20 s and a refused client
        // due in 2 s, it wakes after 2 s. A new client or Stop's write to wake_fd_ ends the wait
        // sooner.
        TimePoint wake = next_prune_;
        if (!lingering_.empty()) wake = std::min(wake, lingering_.front().second);
        PollOne(listen_fd_, POLLIN, wake_fd_, wake);
      } else if (errno == EMFILE || errno == ENFILE) {
        // The connection still queued keeps the listener readable, so a poll would return at once
        // and the loop would spin.
        std::this_thread::sleep_for(milliseconds(100));  // out of descriptors: let some close
      }
      continue;
    }
    // The relay forwards a request/answer protocol: small frames must not wait for Nagle.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string addr = SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
    std::string source = SourceKey(reinterpret_cast<sockaddr*>(&ss));
    enum { kAdmitted, kSourceBusy, kServerBusy } admit = kAdmitted;
    std::shared_ptr<Client> c;
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock that adds the client: either Stop finds it in clients_ and
      // shuts it down, or Serve sees stopping_ here.
      if (stopping_) {
        close(fd);
        break;
      }
      // The source's own share first: a client refused there never takes a place of others.
      if (!sources_.TryAddWaiting(source, Clock::now())) {
        admit = kSourceBusy;
      } else if (waiting_ >= opts_.max_waiting) {
        // Gives back the place TryAddWaiting has just taken; otherwise the source's count would
        // stay one too high.
        sources_.RemoveWaiting(source);
        admit = kServerBusy;
      } else {
        c = std::make_shared<Client>();
        c->fd = fd;
        c->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        c->addr = addr;
        c->source = source;
        c->waiting = true;
        ++waiting_;
        clients_.insert(c);
        // Counted before the thread exists, so Stop cannot see 0 while one is about to start.
        ++threads_;
      }
    }
    if (admit == kSourceBusy) {
      RefuseOnArrival(Refusal::kSourceBusy, fd, addr, source,
                      "too many waiting clients from this source",
                      "error:too many waiting clients from your address");
      continue;
    }
    if (admit == kServerBusy) {
      RefuseOnArrival(Refusal::kServerBusy, fd, addr, source, "too many waiting clients",
                      "error:server busy");
      continue;
    }
    // The thread uses this until ThreadDone, which must stay its last step, because Stop may
    // return as soon as the count is 0.
    std::thread([this, c] {
      HandleClient(c);
      ThreadDone();
    }).detach();
  }
  CloseLingering(TimePoint::max());
}

// Runs on Serve's thread, the only one that touches lingering_, so the queue needs no lock. The
// write side is shut right after the answer, and the descriptor stays open for reading. With 256
// already queued, the oldest is closed early to make room.
void RelayServer::RefuseOnArrival(Refusal kind, int fd, const std::string& addr,
                                  const std::string& source, const std::string& reason,
                                  const std::string& answer) {
  SendFrameNow(fd, answer);
  shutdown(fd, SHUT_WR);
  LogRefusal(kind, addr, source, reason);
  if (lingering_.size() >= kMaxLingering) {
    close(lingering_.front().first);
    lingering_.pop_front();
  }
  lingering_.emplace_back(fd, After(kRefusalLinger));
}

// Looking at the front is enough: each entry gets the same delay and is appended in order, so the
// close times ascend.
void RelayServer::CloseLingering(TimePoint now) {
  while (!lingering_.empty() && lingering_.front().second <= now) {
    close(lingering_.front().first);
    lingering_.pop_front();
  }
}

// Notifies with mu_ held, so Stop cannot return and let threads_cv_ be destroyed in the middle of
// the call.
void RelayServer::ThreadDone() {
  std::lock_guard lock(mu_);
  --threads_;
  threads_cv_.notify_all();
}

// Sockets are only shut down here; each client's thread closes its own, so no descriptor number is
// reused under a running thread. The wait releases mu_, which those threads need in order to
// finish. A second call, as from the destructor, finds the count at 0 and returns.
void RelayServer::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = write(wake_fd_, &one, sizeof one);
  for (const auto& c : clients_) {
    shutdown(c->fd, SHUT_RDWR);
    r = write(c->wake_fd, &one, sizeof one);
  }
  threads_cv_.wait(lock, [this] { return threads_ == 0; });
}

// Erasing and closing under one lock keeps Stop from shutting down a descriptor number that
// already belongs to something else. Later calls for the same client do nothing.
void RelayServer::CloseClient(const std::shared_ptr<Client>& c) {
  std::lock_guard lock(mu_);
  if (c->closed) return;
  c->closed = true;
  clients_.erase(c);
  close(c->fd);
  close(c->wake_fd);
}

// Takes back both counts that Serve raised on admission; the flag keeps a second call from
// lowering them again.
void RelayServer::LeaveWaitingLocked(Client& c) {
  if (!c.waiting) return;
  c.waiting = false;
  --waiting_;
  sources_.RemoveWaiting(c.source);
}

// Must be called without mu_, which it takes itself. Each refusal is counted, but a log line needs
// a token: of seven refusals at one moment five are logged, and the next one 10 s later is logged
// with "2 earlier refusals".
void RelayServer::LogRefusal(Refusal kind, const std::string& addr, const std::string& source,
                             const std::string& reason) {
  size_t unlogged = 0;
  {
    std::lock_guard lock(mu_);
    ++refusals_[static_cast<size_t>(kind)];
    if (!sources_.LogRefusal(source, Clock::now(), &unlogged)) return;
  }
  std::string line = Sprintf("refused %s: %s", addr.c_str(), reason.c_str());
  if (unlogged > 0) {
    line += Sprintf(" (%zu earlier refusals from %s not logged)", unlogged, source.c_str());
  }
  Log(line);
}

// The answer goes out while the socket is still open. mu_ is released before LogRefusal and
// CloseClient, since both lock it themselves.
void RelayServer::Refuse(Refusal kind, const std::shared_ptr<Client>& c, const std::string& reason,
                         const std::string& answer) {
  if (!answer.empty()) SendFrameNow(c->fd, answer);
  {
    std::lock_guard lock(mu_);
    LeaveWaitingLocked(*c);
  }
  LogRefusal(kind, c->addr, c->source, reason);
  CloseClient(c);
}

// Asks for the password and checks it; refuses the client on any failure.
Error RelayServer::Authenticate(const std::shared_ptr<Client>& c) {
  // One new frame_timeout covers both the request and the client's reply. Errors are returned, and
  // HandleClient turns them into the refusal.
  FdStream s(c->fd);
  s.SetDeadline(After(opts_.frame_timeout));
  if (Error err = writeFrame(s, kAuthRequired)) return Wrap("send auth-required", err);
  auto frame = readFrame(s);
  if (!frame.ok()) return Wrap("read auth frame", frame.error());
  if (!HasPrefix(*frame, kAuthPrefix)) return Errorf("expected an auth frame");
  if (!SamePassword(frame->substr(kAuthPrefix.size()), opts_.password)) {
    return Errorf("wrong password");
  }
  return {};
}

void RelayServer::HandleClient(std::shared_ptr<Client> c) {
  FdStream s(c->fd);
  s.SetDeadline(After(opts_.frame_timeout));
  auto frame = readFrame(s);
  if (!frame.ok()) {
    // Only a bad length gets an answer; for other read errors, such as a closed connection, the
    // answer is empty and Refuse sends nothing.
    bool bad_length = HasPrefix(frame.error().message(), "invalid frame length");
    return Refuse(Refusal::kProtocol, c, "read room frame: " + frame.error().message(),
                  bad_length ? "error:invalid frame" : "");
  }
  if (!HasPrefix(*frame, kRoomPrefix)) {
    return Refuse(Refusal::kProtocol, c, "expected a room frame", "error:expected room frame");
  }
  std::string room = frame->substr(kRoomPrefix.size());
  if (!ValidRoomName(room)) {
    return Refuse(Refusal::kProtocol, c, "invalid room name", "error:invalid room name");
  }
  bool may_join;
  {
    std::lock_guard lock(mu_);
    // The token is taken before the password is asked for, so each password guess costs a join as
    // well: by default 20 at once, then 5 a second.
    may_join = sources_.TryJoin(c->source, Clock::now());
  }
  if (!may_join) {
    // Slows a sweep through the pairing codes down to hours.
    return Refuse(Refusal::kJoinRate, c, "too many room joins from this source",
                  "error:too many room joins from your address, try again later");
  }
  if (!opts_.password.empty()) {
    if (Error err = Authenticate(c)) {
      return Refuse(Refusal::kAuth, c,
                    Sprintf("room %s: %s", ShortRoom(room).c_str(), err.message().c_str()),
                    "error:authentication failed");
    }
  }
  enum class Join { kWait, kPair, kFull, kGone } join;
  std::shared_ptr<Client> waiter;
  {
    // Lookup and change happen under one lock, so of two clients arriving for the same waiter one
    // pairs and the other finds the room full.
    std::lock_guard lock(mu_);
    auto it = rooms_.find(room);
    // A room exists while one client waits in it or while its pair copies.
    if (it != rooms_.end() && it->second->paired) {
      join = Join::kFull;
    } else if (stopping_ || !SendFrameNow(c->fd, kOk)) {
      // "ok" goes out under the lock, so nothing else can reach this client before it.
      join = Join::kGone;
      // CloseClient does not touch the waiting counts, so they are lowered here.
      LeaveWaitingLocked(*c);
    } else if (it == rooms_.end()) {
      auto r = std::make_shared<Room>();
      r->name = room;
      r->waiter = c;
      rooms_[room] = r;
      c->room = r;
      join = Join::kWait;
    } else {
      auto& r = it->second;
      waiter = std::exchange(r->waiter, nullptr);
      r->paired = true;
      r->live_pumps = 2;
      r->ends[0] = waiter;
      r->ends[1] = c;
      auto link = std::make_shared<PairLink>(waiter->fd, c->fd, opts_.idle_timeout);
      waiter->link = link;
      waiter->link_index = 0;
      c->link = link;
      c->link_index = 1;
      c->room = r;
      LeaveWaitingLocked(*waiter);
      LeaveWaitingLocked(*c);
      ++pairs_;
      ++pairs_total_;
      join = Join::kPair;
    }
  }
  switch (join) {
    case Join::kWait:
      return WaitForPartner(c, room);
    case Join::kPair:
      return StartPair(waiter, c, room);
    case Join::kFull:
      return Refuse(Refusal::kRoomFull, c, Sprintf("room %s is full", ShortRoom(room).c_str()),
                    "error:room full");
    case Join::kGone:
      return CloseClient(c);
  }
}

void RelayServer::StartPair(const std::shared_ptr<Client>& waiter,
                            const std::shared_ptr<Client>& joiner, const std::string& room) {
  // The joiner hears "paired" first: the waiter may answer at once, and its bytes must not
  // reach the joiner ahead of that frame.
  bool ok = true;
  for (const auto* c : {&joiner, &waiter}) {
    FdStream s((*c)->fd);
    s.SetDeadline(After(kPairedWriteTimeout));
    if (writeFrame(s, kPaired)) ok = false;
    if (!ok) break;
  }
  // Even after a failed greeting both threads must go through RunPump, because live_pumps has to
  // reach 0 for the room to go and the sockets to be closed. On the aborted link they end soon.
  if (!ok) joiner->link->Abort();
  uint64_t one = 1;
  // The waiter's wake_fd is still open even if its pump has already ended, because the joiner's
  // share of live_pumps is outstanding.
  [[maybe_unused]] ssize_t r = write(waiter->wake_fd, &one, sizeof one);
  Log(Sprintf("paired room %s: %s <-> %s", ShortRoom(room).c_str(), waiter->addr.c_str(),
              joiner->addr.c_str()));
  RunPump(joiner);
}

void RelayServer::WaitForPartner(const std::shared_ptr<Client>& c, const std::string& room) {
  TimePoint hold_until = After(opts_.hold_timeout);
  TimePoint next_keepalive = After(opts_.keepalive_interval);
  while (true) {
    int ev = PollOne(c->fd, POLLIN, c->wake_fd, std::min(hold_until, next_keepalive));
    std::unique_lock lock(mu_);
    // Checked before ev, whatever ended the wait: once link is set, this thread owes the pair its
    // half of the copying, even if the client has just hung up.
    if (c->link) {
      lock.unlock();
      return RunPump(c);
    }
    bool expired = ev == 0 && Clock::now() >= hold_until;
    if (ev != 0 || expired || stopping_) {
      // The client left (or broke the protocol), waited too long, or we are stopping.
      auto it = rooms_.find(room);
      // The room holds c as waiter and c holds the room, so both references are dropped.
      if (it != rooms_.end() && it->second->waiter == c) rooms_.erase(it);
      c->room.reset();
      LeaveWaitingLocked(*c);
      lock.unlock();
      if (expired) {
        SendFrameNow(c->fd, "error:no partner joined in time");
        LogRefusal(Refusal::kNoPartner, c->addr, c->source,
                   Sprintf("room %s: no partner joined in time", ShortRoom(room).c_str()));
      }
      return CloseClient(c);
    }
    if (ev == 0) {
      // Sent with mu_ held and no link set, so the byte goes out before any pairing and cannot
      // land after "paired" in the copied stream.
      SendNow(c->fd, &kKeepAliveByte, 1);
      next_keepalive = After(opts_.keepalive_interval);
    }
  }
}

void RelayServer::RunPump(const std::shared_ptr<Client>& c) {
  std::shared_ptr<PairLink> link;
  {
    std::lock_guard lock(mu_);
    link = c->link;
  }
  Pump(*link, c->link_index);
  std::shared_ptr<Client> ends[2];
  {
    std::lock_guard lock(mu_);
    auto room = c->room;
    // The first thread to finish takes the count from 2 to 1 and leaves; the second takes it to 0
    // and cleans up for both. Until then the name stays taken and newcomers get "room full".
    if (--room->live_pumps > 0) return;  // the other direction still runs
    auto it = rooms_.find(room->name);
    if (it != rooms_.end() && it->second == room) rooms_.erase(it);
    --pairs_;
    bytes_done_ += link->bytes();
    // Both directions are done: break the links between room and clients, then close both.
    for (int i = 0; i < 2; ++i) {
      ends[i] = std::move(room->ends[i]);
      ends[i]->room.reset();
    }
  }
  // Done after the lock is released, since CloseClient takes mu_; ends keeps both clients alive
  // until then.
  for (const auto& e : ends) CloseClient(e);
}

Result<std::string> ReadPasswordFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text.ok()) {
    return Errorf("open password file %s: no such file or not readable", path.c_str());
  }
  std::string pw = std::move(*text);
  // Drops "\n" first and then "\r", so "abc\r\n" gives "abc" while "abc\n\n" keeps one "\n". Other
  // white space stays part of the password.
  if (HasSuffix(pw, "\n")) pw.pop_back();
  if (HasSuffix(pw, "\r")) pw.pop_back();
  // An empty password would switch authentication off, so a blank file is an error.
  if (pw.empty()) return Errorf("password file %s is empty", path.c_str());
  return pw;
}

}  // namespace drovelin::relayd
