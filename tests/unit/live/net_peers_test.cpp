// The live server with its session and real WebSocket peers: npm `ws` clients (and raw `net`
// frames) in a node process, next to the in-memory local connection the host window uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "live_server_world.hpp"
#include "net_ws_member.hpp"
#include "run_task.hpp"
#include "session_world.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace kltest;
namespace net = kl::live::net;

std::string peer_command(const LiveServerWorld& w, const std::string& scenario, const std::string& argument = "") {
  return "timeout 120 node '" + source_path("tests/live/live_ws_peer.mjs") + "' " + std::to_string(w.port()) + " " +
         scenario + " " + argument;
}

// The host window's own transport, opened and said hello as host.
net::LocalPeer host_window(const LiveServerWorld& w) {
  using namespace kl::live::test;
  auto host = net::open_local_peer(*w.server);
  net::send_local_message(
      w.server->inbox, host.conn,
      kl::live::encode_envelope(msg("hello", hello_body("host", {{"app", kl::live::Value("halvoric")}}))));
  return host;
}

// The code the host window's invite gives ("" when none came).
std::string invite_code(const LiveServerWorld& w, net::LocalPeer& host) {
  using namespace kl::live;
  using namespace kl::live::test;
  net::send_local_message(w.server->inbox, host.conn, encode_envelope(msg("invite", body({}))));
  return run_task([&]() -> boost::asio::awaitable<std::string> {
    while (auto item = co_await host.messages.recv()) {
      if (auto* f = std::get_if<OutFrame>(&*item); f && decode_envelope(*f->bytes)->t == "code")
        co_return std::string(*msg_get_str(decode_envelope(*f->bytes)->b, "code"));
    }
    co_return "";
  }());
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LivePeers, IdsAreSharedWithLocalConnectionsAndBrokenFramesCloseWithoutAStatus) {
  LiveServerWorld w;
  ASSERT_TRUE(w.server) << w.error;
  auto host = net::open_local_peer(*w.server);
  EXPECT_EQ(host.conn, 1u);
  // Each peer: a text message is ignored (a ping after it is still answered); an envelope with
  // one more byte after it closes the connection with a close frame that has no status.
  EXPECT_EQ(run_output(peer_command(w, "trailing")), "close 1005\nclose 1005\n");
  auto next = net::open_local_peer(*w.server);
  EXPECT_EQ(next.conn, 4u) << "the two LAN peers took 2 and 3";
}

TEST(LivePeers, AForeignPageIsRefusedAndAPageOfThisServerIsNot) {
  LiveServerWorld w;
  ASSERT_TRUE(w.server) << w.error;
  EXPECT_EQ(run_output(peer_command(w, "origin")), "status 403\nopen\n");
}

TEST(LivePeers, MessagesPastTheLimitAndUnmaskedFramesEndTheConnection) {
  net::LiveNetLimits limits;
  limits.local_message_max = 1000;
  LiveServerWorld w(limits);
  ASSERT_TRUE(w.server) << w.error;
  // At the limit the message reaches the session, which closes for the bad envelope.
  EXPECT_EQ(run_output(peer_command(w, "oversized", "1000")), "close 1005\n");
  // Past it the WebSocket layer fails the connection with its close frame (1009).
  EXPECT_EQ(run_output(peer_command(w, "oversized", "1001")), "close 1009\n");
  EXPECT_EQ(run_output(peer_command(w, "unmasked")), "close 1002\nend\n");
}

TEST(LivePeers, StopDropsConnectionsWithoutAClose) {
  LiveServerWorld w;
  ASSERT_TRUE(w.server) << w.error;
  const auto log = w.dir.path() / "peer.txt";
  Peer peer(peer_command(w, "stop") + " > '" + log.string() + "'");
  ASSERT_TRUE(eventually([&] { return read_text(log) == "ready\n"; })) << read_text(log);
  net::stop_live_server(*w.server);
  EXPECT_TRUE(eventually([&] { return read_text(log) == "ready\nclose 1006\n"; })) << read_text(log);
}

TEST(LivePeers, ALocalConnectionSeesItsEndWhenTheServerStops) {
  LiveServerWorld w;
  ASSERT_TRUE(w.server) << w.error;
  auto host = net::open_local_peer(*w.server);
  net::stop_live_server(*w.server);
  auto end = run_task([&]() -> boost::asio::awaitable<bool> {
    while (auto item = co_await host.messages.recv()) {
    }
    co_return true;
  }());
  EXPECT_TRUE(end);
}

// The host window's own transport is never cut for its backlog, which would end the session
// for everybody: past the bound the server holds its senders back, and lets them go once the
// window has read down to half of it.
TEST(LivePeers, TheHostWindowsBacklogHoldsTheSendersBack) {
  net::LiveNetLimits limits;
  limits.peer_backlog_bytes = limits.host_backlog_bytes = 256 * 1024;
  LiveServerWorld w(limits);
  ASSERT_TRUE(w.server) << w.error;
  using namespace kl::live;
  using namespace kl::live::test;
  auto host = host_window(w);
  // Every lock is announced to the participants, the host window's own connection among them,
  // which nobody reads for now.
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("key-number-" + std::to_string(i) + std::string(20, 'k'));
  for (int round = 0; round < 40; ++round) {
    auto these = keys;
    for (auto& k : these) k += std::to_string(round);
    net::send_local_message(w.server->inbox, host.conn, encode_envelope(msg("lock", body({{"keys", texts(these)}}))));
  }
  ASSERT_TRUE(eventually([&] { return w.server->held.get(); }));
  // Read now, every announcement is there and the window was never closed; the senders go free.
  std::size_t announced = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (announced < 40 && std::chrono::steady_clock::now() < give_up) {
    auto item = host.messages.try_recv();
    if (!item) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ASSERT_FALSE(std::holds_alternative<OutClose>(*item)) << std::get<OutClose>(*item).reason;
    if (decode_envelope(*std::get<OutFrame>(*item).bytes)->t == "locks") ++announced;
  }
  EXPECT_EQ(announced, 40u);
  EXPECT_TRUE(eventually([&] { return !w.server->held.get(); }));
}

// An editor sending edits 90 times a second, inside every allowance of its own, while the host
// window reads nothing: past the backlog's bound the senders are held back instead of the host
// being cut, the session goes on, and every log, the host's and the members', stays gapless once
// the window reads.
TEST(LivePeers, ABusyEditorCannotEndTheSession) {
  // The members are LAN peers that must never reach their own bound, however slowly a loaded
  // machine lets them read: everything sent stays below it, while the host's is a quarter.
  net::LiveNetLimits limits;
  limits.host_backlog_bytes = limits.peer_backlog_bytes / 4;
  LiveServerWorld w(limits, true, "127.0.0.1", [](kl::live::LiveServerConfig& c) {
    c.skip_pairing = true;
    c.open = true;
  });
  ASSERT_TRUE(w.server) << w.error;
  using namespace kl::live;
  using namespace kl::live::test;
  auto host = host_window(w);
  // 1 MiB edits at 90 a second: past the host's 16 MiB within the first second.
  constexpr int edits = 40;
  const auto member_log = w.dir.path() / "member.txt";
  const auto editor_log = w.dir.path() / "editor.txt";
  Peer member(peer_command(w, "member", std::to_string(edits)) + " > '" + member_log.string() + "'");
  ASSERT_TRUE(eventually([&] { return read_text(member_log) == "ready\n"; })) << read_text(member_log);
  Peer editor(peer_command(w, "flood", std::to_string(edits) + "," + std::to_string(1 << 20)) + " > '" +
              editor_log.string() + "'");
  ASSERT_TRUE(eventually([&] { return w.server->held.get(); }, std::chrono::seconds(240)))
      << "the host window's backlog never reached its bound";

  std::uint64_t last_q = 0;
  int commits = 0;
  std::string trouble;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (commits < edits && trouble.empty() && std::chrono::steady_clock::now() < give_up) {
    auto item = host.messages.try_recv();
    if (!item) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (auto* c = std::get_if<OutClose>(&*item)) {
      trouble = "the host was closed: " + c->reason;
      break;
    }
    auto e = decode_envelope(*std::get<OutFrame>(*item).bytes);
    if (e->t == "end") trouble = "the session ended";
    if (e->t != "commit") continue;
    if (e->q != last_q + 1) trouble = "gap after " + std::to_string(last_q);
    last_q = e->q;
    ++commits;
  }
  EXPECT_EQ(trouble, "");
  EXPECT_EQ(commits, edits);
  const auto done = "gapless " + std::to_string(edits) + "\n";
  // The peers read 40 MiB of commits each, which takes a while on a loaded machine.
  const auto patience = std::chrono::seconds(240);
  EXPECT_TRUE(eventually([&] { return read_text(member_log) == "ready\n" + done; }, patience)) << read_text(member_log);
  EXPECT_TRUE(
      eventually([&] { return read_text(editor_log) == "sent " + std::to_string(edits) + "\n" + done; }, patience))
      << read_text(editor_log);
}

// A connection's frames are read into buffers that come back for later frames while others
// still wait in the inbox: edits of sizes that grow and shrink in turn, all sent at once, come
// back to their editor as commits with every byte as it was sent.
TEST(LivePeers, FramesOfAlternatingSizesArriveIntact) {
  LiveServerWorld w(net::LiveNetLimits{}, true, "127.0.0.1", [](kl::live::LiveServerConfig& c) {
    c.skip_pairing = true;
    c.open = true;
  });
  ASSERT_TRUE(w.server) << w.error;
  auto host = host_window(w);
  EXPECT_EQ(run_output(peer_command(w, "sizes", "60,70000,5,1024,300000,17,65536")), "sent 60\ngapless 60\n");
}

// An open session on a server that has a runtime, as the program's do, and the invite code of
// its host window, for editors that pair.
struct PairingWorld {
  explicit PairingWorld(net::LiveNetLimits limits = {})
      : w(
            limits, true, "127.0.0.1", [](kl::live::LiveServerConfig& c) { c.open = true; }, &runtime) {}
  kl::Runtime runtime{2, 2};
  LiveServerWorld w;
  net::LocalPeer host = w.server ? host_window(w) : net::LocalPeer{};
  std::string code = w.server ? invite_code(w, host) : "";
};

// An open session whose persons come in without pairing, its host window said hello.
struct OpenWorld {
  explicit OpenWorld(net::LiveNetLimits limits)
      : w(limits, true, "127.0.0.1", [](kl::live::LiveServerConfig& c) {
          c.skip_pairing = true;
          c.open = true;
        }) {}
  LiveServerWorld w;
  net::LocalPeer host = w.server ? host_window(w) : net::LocalPeer{};
};

// Holds every worker of a runtime until released (or dropped): work spawned meanwhile waits.
class WorkersHeld {
 public:
  explicit WorkersHeld(kl::Runtime& runtime) {
    const auto workers = runtime.limits().workers;
    for (unsigned i = 0; i < workers; ++i) {
      (void)runtime.spawn([state = state_] {
        std::unique_lock guard(state->lock);
        ++state->holding;
        state->changed.notify_all();
        state->changed.wait(guard, [&] { return state->released; });
      });
    }
    std::unique_lock guard(state_->lock);
    state_->changed.wait(guard, [&] { return state_->holding == workers; });
  }
  ~WorkersHeld() { release(); }
  WorkersHeld(const WorkersHeld&) = delete;
  WorkersHeld& operator=(const WorkersHeld&) = delete;
  void release() {
    std::lock_guard guard(state_->lock);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    unsigned holding = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The server's count of waiting bytes once it has stopped moving (the server has read what its
// bounds let it).
std::size_t settled_unsent(const LiveServerWorld& w) {
  std::size_t last = std::size_t(-1);
  int same = 0;
  (void)eventually([&] {
    const auto now = w.server->unsent->load();
    same = now == last && now > 0 ? same + 1 : 0;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return same >= 3;
  });
  return last;
}

// Large sealed frames are opened on the runtime's workers while the server goes on: editors
// that paired and send at once, with frames just below, at and past the size that goes to a
// worker among small and large ones, each get their own commits back in the order sent and with
// every byte as sent. The workers are held until the server has read all it may, so that each
// connection's large frames wait at the workers together and must be handed on in the order
// read, whichever a worker finishes first.
TEST(LivePeers, SealedFramesOfManyEditorsKeepTheirOrderAndBytes) {
  PairingWorld p;
  ASSERT_FALSE(p.code.empty()) << p.w.error;
  const std::string sizes = "8191,8192,8193,200,70000,100,65536,1024,300000";
  std::optional<WorkersHeld> held(std::in_place, p.runtime);
  const auto log = p.w.dir.path() / "peer.txt";
  Peer peer(peer_command(p.w, "sealed", p.code + ",4,36," + sizes) + " > '" + log.string() + "'");
  ASSERT_TRUE(eventually([&] { return read_text(log) == "sent\n"; })) << read_text(log);
  (void)settled_unsent(p.w);
  held.reset();
  const std::string done = "sent\nA gapless 36\nB gapless 36\nC gapless 36\nD gapless 36\n";
  EXPECT_TRUE(eventually([&] { return read_text(log) == done; })) << read_text(log);
}

// A LAN connection stops reading while its frames the server has not handled yet (in the inbox,
// at the workers) reach the pause bound: with the workers held, an editor's large frames are
// read up to the bound and one frame past it, the rest waits in the sockets, and every one of
// them is committed once the workers go on.
TEST(LivePeers, ReadingPausesWhileAConnectionsFramesWaitAtTheBound) {
  net::LiveNetLimits limits;
  limits.inbox_pause_bytes = 256 << 10;
  PairingWorld p(limits);
  ASSERT_FALSE(p.code.empty()) << p.w.error;
  constexpr std::size_t frame = 70000;
  std::optional<WorkersHeld> held(std::in_place, p.runtime);
  const auto log = p.w.dir.path() / "peer.txt";
  Peer peer(peer_command(p.w, "sealed", p.code + ",1,40," + std::to_string(frame)) + " > '" + log.string() + "'");
  ASSERT_TRUE(eventually([&] { return read_text(log) == "sent\n"; })) << read_text(log);
  // Besides the frames read, the host window's unread notices of the joiner (a few hundred bytes).
  EXPECT_LE(settled_unsent(p.w), limits.inbox_pause_bytes + frame + 4096) << "of " << 40 * frame << " bytes sent";
  held.reset();
  EXPECT_TRUE(eventually([&] { return read_text(log) == "sent\nA gapless 40\n"; })) << read_text(log);
}

// A large frame whose tag fails is refused as a small one is: the connection is closed without a
// status, after the edit before it and never the one after.
TEST(LivePeers, ALargeFrameWithABadTagClosesTheConnection) {
  PairingWorld p;
  ASSERT_FALSE(p.code.empty()) << p.w.error;
  EXPECT_EQ(run_output(peer_command(p.w, "forged", p.code + ",70000")), "committed 1\nclose 1005\n");
  EXPECT_EQ(run_output(peer_command(p.w, "forged", p.code + ",100")), "committed 1\nclose 1005\n");
}

// After the host advances the keys (here by removing a participant), a joiner's frames must
// still come in order: its old generation is taken until the first frame of the new one, and a
// frame of the old generation after that, a skipped or repeated counter, or a generation the
// host never advanced to closes the connection without a status, as any frame out of order
// does. What came before it is committed, nothing after it. Small frames are opened where they
// are read, large ones on the runtime's workers while the frames before them still are.
TEST(LivePeers, FramesOutOfOrderAfterAKeyAdvanceCloseTheConnection) {
  PairingWorld p;
  ASSERT_FALSE(p.code.empty()) << p.w.error;
  using namespace kl::live;
  using namespace kl::live::test;
  const auto log = p.w.dir.path() / "peer.txt";
  Peer peer(peer_command(p.w, "rekeyed", p.code + ",100,70000") + " > '" + log.string() + "'");
  ASSERT_TRUE(eventually([&] { return read_text(log).starts_with("ready "); })) << read_text(log);
  const auto removed = std::stoull(read_text(log).substr(6));
  net::send_local_message(p.w.server->inbox, p.host.conn,
                          encode_envelope(msg("remove", body({{"c", Value::unsigned_int(removed)}}))));
  std::string expected;
  for (std::string size : {"100", "70000"}) {
    expected += "stale" + size + " committed 1,2 close 1005\n";
    expected += "skipped" + size + " committed none close 1005\n";
    expected += "replayed" + size + " committed 1 close 1005\n";
    expected += "ahead" + size + " committed 1 close 1005\n";
  }
  const auto ready = "ready " + std::to_string(removed) + "\n";
  EXPECT_TRUE(eventually([&] { return read_text(log) == ready + expected; })) << read_text(log);
}

// Pairing starts are limited per address, and the count outlives the connections: after three
// quick tries of unknown tags, a fourth from the same address is closed before its tag is
// looked at, the right code too; a person at another address pairs at once, and the code is
// never burned.
TEST(LivePeers, PairingStartsAreLimitedPerAddress) {
  LiveServerWorld w;
  ASSERT_TRUE(w.server) << w.error;
  using namespace kl::live;
  using namespace kl::live::test;
  auto host = host_window(w);
  auto code = invite_code(w, host);
  ASSERT_FALSE(code.empty());
  // Three codes whose tags are not the session's, then the right one.
  std::string scan = "127.0.0.1";
  int unknown = 0;
  for (std::string tag : {"Z0", "Z1", "Z2", "Z3"}) {
    if (tag == code.substr(0, 2) || unknown == 3) continue;
    scan += "," + tag + code.substr(2);
    ++unknown;
  }
  EXPECT_EQ(run_output(peer_command(w, "pairings", scan + "," + code)), "refused\nrefused\nrefused\nrefused\n");
  EXPECT_EQ(run_output(peer_command(w, "pairings", "127.0.0.2," + code)), "paired\n");
  // The refused tries cost the code nothing: the host window heard of no burned code.
  while (auto item = host.messages.try_recv()) {
    if (auto* f = std::get_if<OutFrame>(&*item)) {
      EXPECT_NE(decode_envelope(*f->bytes)->t, "code-gone");
    }
  }
}

// Each try from an address of its own: a scan of 200 tags (the code's among them) learns next to
// nothing, since past a few "unknown code" answers every tag is answered as a taken one would
// be; a person with the right code then pairs at once; and wrong tries of the code from many
// more addresses do not burn it.
TEST(LivePeers, PairingFromManyAddressesNeitherFindsNorBurnsTheCode) {
  LiveServerWorld w;
  ASSERT_TRUE(w.server) << w.error;
  using namespace kl::live;
  using namespace kl::live::test;
  auto host = host_window(w);
  const auto code = invite_code(w, host);
  ASSERT_EQ(code.size(), 8u);
  const std::string tag = code.substr(0, 2), wrong = code.substr(2, 1) == "0" ? "-11111" : "-00000";
  std::string scan = "127.0.9";
  std::size_t at_code = 0;
  for (std::size_t i = 0; i < 200; ++i) {
    std::string t{code_alphabet[i / 32], code_alphabet[i % 32]};
    if (t == tag) at_code = i;
    scan += "," + t + wrong;
  }
  if (scan.find("," + tag) == std::string::npos) {
    scan += "," + tag + wrong;
    at_code = 200;
  }
  std::vector<std::string> lines;
  std::istringstream out(run_output(peer_command(w, "spread", scan)));
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 200u);
  const auto told_apart = std::count(lines.begin(), lines.end(), "refused");
  EXPECT_LE(told_apart, 20) << "tags the scan learned are not the code";
  EXPECT_EQ(lines[at_code], "closed while pairing") << "the code's tag answered as any other";

  EXPECT_EQ(run_output(peer_command(w, "pairings", "127.0.8.1," + code)), "paired\n");

  std::string burn = "127.0.10";
  for (int i = 0; i < 6; ++i) burn += "," + tag + wrong;
  run_output(peer_command(w, "spread", burn));
  // The wrong tries spent the code's starts for a while: a person who typed it now pairs once
  // they could have typed it again.
  bool paired = false;
  for (int i = 2; i < 20 && !paired; ++i) {
    paired = run_output(peer_command(w, "pairings", "127.0.8." + std::to_string(i) + "," + code)) == "paired\n";
    if (!paired) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(paired) << "the code still pairs";
  while (auto item = host.messages.try_recv()) {
    if (auto* f = std::get_if<OutFrame>(&*item)) {
      EXPECT_NE(decode_envelope(*f->bytes)->t, "code-gone");
    }
  }
}

TEST(LivePeers, AWebSocketPeerThatStopsReadingIsCutPastItsBacklog) {
  net::LiveNetLimits limits;
  limits.peer_backlog_bytes = 1 << 20;
  // The backlog's bound cuts it, not its writer's stall.
  limits.write_stall = std::chrono::minutes(10);
  // Persons come in without pairing or the host's approval, so the peer is a plain client.
  LiveServerWorld w(limits, true, "127.0.0.1", [](kl::live::LiveServerConfig& c) {
    c.skip_pairing = true;
    c.open = true;
  });
  ASSERT_TRUE(w.server) << w.error;
  using namespace kl::live;
  using namespace kl::live::test;
  auto host = host_window(w);
  const auto log = w.dir.path() / "peer.txt";
  const auto resume = w.dir.path() / "resume";
  Peer peer(peer_command(w, "stall", resume.string()) + " > '" + log.string() + "'");
  ASSERT_TRUE(eventually([&] { return read_text(log) == "ready\n"; })) << read_text(log);

  // The host window locks and unlocks 3,000 keys at a time (about 100 KB a message), each
  // announced to every participant; it reads every announcement before it sends the next, so
  // only the peer that does not read falls behind: past the socket buffers and its backlog.
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back("key-number-" + std::to_string(i) + std::string(20, 'k'));
  auto seen = run_task([&]() -> boost::asio::awaitable<std::string> {
    std::optional<std::uint64_t> stalled;
    for (int round = 0; round < 500; ++round) {
      net::send_local_message(w.server->inbox, host.conn,
                              encode_envelope(msg(round % 2 == 0 ? "lock" : "unlock", body({{"keys", texts(keys)}}))));
      for (;;) {
        auto item = co_await host.messages.recv();
        if (!item) co_return "the host's connection ended";
        if (auto* c = std::get_if<OutClose>(&*item)) co_return "the host was closed: " + c->reason;
        auto e = decode_envelope(*std::get<OutFrame>(*item).bytes);
        if (e->t == "locks") break;
        if (e->t != "peer") continue;
        auto state = msg_get_str(e->b, "state");
        auto c = msg_get_u64(e->b, "c");
        if (state == "in") stalled = c;
        if (state == "gone" && c == stalled) co_return "gone after " + std::to_string(round) + " rounds";
      }
    }
    co_return "never cut";
  }());
  EXPECT_TRUE(seen.starts_with("gone")) << seen;
  // Reading again, the peer finds its connection cut: no close frame came after the frames it
  // was owed (1006), as the server's writer could not get one out.
  write_file(resume, "");
  EXPECT_TRUE(eventually([&] { return read_text(log) == "ready\nclose 1006\n"; })) << read_text(log);
}

// The host window locks and unlocks 3,000 keys at a time (about 100 KB a message, each announced
// to every participant) and reads its own announcements, until `enough` holds after a round or
// `heard` (given each other message the window reads) gives an answer; answers that answer, or
// "" once `enough` held.
std::string announce_rounds(const LiveServerWorld& w, net::LocalPeer& host,
                            const std::function<std::optional<std::string>(const kl::live::Envelope&)>& heard,
                            const std::function<bool()>& enough) {
  using namespace kl::live;
  using namespace kl::live::test;
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back("key-number-" + std::to_string(i) + std::string(20, 'k'));
  return run_task([&]() -> boost::asio::awaitable<std::string> {
    for (int round = 0; round < 2000; ++round) {
      net::send_local_message(w.server->inbox, host.conn,
                              encode_envelope(msg(round % 2 == 0 ? "lock" : "unlock", body({{"keys", texts(keys)}}))));
      for (;;) {
        auto item = co_await host.messages.recv();
        if (!item || std::holds_alternative<OutClose>(*item)) co_return "the host's connection ended";
        auto e = decode_envelope(*std::get<OutFrame>(*item).bytes);
        if (e->t == "locks") break;
        if (auto answer = heard(*e)) co_return *answer;
      }
      if (enough()) co_return "";
    }
    co_return "never filled";
  }());
}

// The same until `enough` holds or the host hears that member `member` left; answers the state
// it heard ("" while it is in).
std::string announce_until(const LiveServerWorld& w, net::LocalPeer& host, std::uint64_t member,
                           const std::function<bool()>& enough) {
  using namespace kl::live;
  return announce_rounds(
      w, host,
      [member](const Envelope& e) -> std::optional<std::string> {
        if (e.t == "peer" && msg_get_u64(e.b, "c") == member && msg_get_str(e.b, "state") != "in")
          return std::string(*msg_get_str(e.b, "state"));
        return std::nullopt;
      },
      enough);
}

// What the host window hears of member `member` from now on: its state once it left ("" until
// then); the window's other messages are read past.
std::string left_as(net::LocalPeer& host, std::uint64_t member) {
  using namespace kl::live;
  while (auto item = host.messages.try_recv()) {
    auto* f = std::get_if<OutFrame>(&*item);
    if (!f) continue;
    auto e = decode_envelope(*f->bytes);
    if (e->t == "peer" && msg_get_u64(e->b, "c") == member && msg_get_str(e->b, "state") != "in")
      return std::string(*msg_get_str(e->b, "state"));
  }
  return "";
}

// Polls `ready` until `until`; true once it held.
template <class F>
bool by(std::chrono::steady_clock::time_point until, F ready) {
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// A member that reads nothing holds what the server queued for it. Once the session closes it
// (the host removed it, or it fell silent) the connection is cut when the close has not finished
// within the handshake's time, and the frames it had not taken go with it; a writer that got
// nothing into the socket for its bound is cut as well, however the member still speaks. The
// server's count of waiting bytes shows each: several MB before, next to nothing after, at the
// bound (a cut the session asked for is not made before the handshake's time). The cut is a
// reset: the bytes the system still held for the member go with it, rather than waiting on a
// socket nobody reads.
TEST(LivePeers, AClosedMemberThatReadsNothingLetsGoOfItsConnectionAndFrames) {
  using namespace std::chrono_literals;
  using namespace kl::live;
  using namespace kl::live::test;
  using clock = std::chrono::steady_clock;
  struct Row {
    const char* member;  // "speaks" or "quiet"
    bool removed;
    std::chrono::milliseconds handshake, stall;
    const char* left;  // as the host hears it
  } rows[] = {
      {"speaks", true, 1500ms, 10min, "removed"},
      {"quiet", false, 1500ms, 10min, "gone"},
      {"speaks", false, 10min, 1500ms, "gone"},
  };
  constexpr std::size_t filled = 4 << 20;
  constexpr std::size_t let_go = 64 << 10;
  // The server counts what waits a few times a second; a loaded machine adds its own delays.
  constexpr auto margin = 700ms;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.member) + (row.removed ? " removed" : " not removed"));
    net::LiveNetLimits limits;
    limits.handshake_wait = row.handshake;
    limits.write_stall = row.stall;
    LiveServerWorld w(limits, true, "127.0.0.1", [](LiveServerConfig& c) {
      c.skip_pairing = true;
      c.open = true;
    });
    ASSERT_TRUE(w.server) << w.error;
    auto host = host_window(w);
    const auto log = w.dir.path() / "peer.txt";
    const auto resume = w.dir.path() / "resume";
    Peer peer(peer_command(w, "deaf", std::string(row.member) + "," + resume.string()) + " > '" + log.string() + "'");
    ASSERT_TRUE(eventually([&] { return read_text(log).starts_with("ready "); })) << read_text(log);
    const auto member = std::stoull(read_text(log).substr(6));
    const auto unsent = [&] { return w.server->unsent->load(); };
    // The quiet member is found silent 6 s after its hello: the queue fills well before.
    const auto heard = announce_until(w, host, member, [&] { return unsent() >= filled; });
    if (row.removed || heard.empty()) {
      ASSERT_EQ(heard, "") << "the member left before its queue filled";
      ASSERT_GE(unsent(), filled);
      EXPECT_GT(kernel_unsent(w.port()), 0u) << "the member's socket holds what the server could not send";
    }
    const auto closed_at = clock::now();
    if (row.removed) {
      net::send_local_message(w.server->inbox, host.conn,
                              encode_envelope(msg("remove", body({{"c", Value::unsigned_int(member)}}))));
    }
    std::string left = heard;
    ASSERT_TRUE(eventually([&] {
      if (left.empty()) left = left_as(host, member);
      return !left.empty();
    }));
    const auto heard_at = clock::now();
    EXPECT_EQ(left, row.left);
    // The host window's own channel is read meanwhile: only the member's may hold bytes.
    const auto let_go_of = [&] {
      (void)left_as(host, member);
      return unsent() <= let_go;
    };
    if (row.removed) {
      // Removed after the queue filled: up to the close's bound the frames are still held.
      std::this_thread::sleep_until(closed_at + row.handshake - margin);
      EXPECT_FALSE(let_go_of()) << "cut before the close's bound: " << unsent();
    }
    // A close the session asked for waits out its bound; a stalled writer's cut comes before the
    // session hears the member left.
    const auto cut_due = row.stall < row.handshake ? 0ms : row.handshake;
    EXPECT_TRUE(by(heard_at + cut_due + margin, let_go_of)) << unsent();
    EXPECT_TRUE(by(clock::now() + margin, [&] { return kernel_unsent(w.port()) == 0; }))
        << kernel_unsent(w.port()) << " bytes still held by the system for a member that was cut";
    // Reading again after the close was due, it finds its connection reset (whether the close
    // frame reached it first depends on the room its socket had).
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::seconds>(std::min(row.handshake, row.stall)));
    write_file(resume, "");
    EXPECT_TRUE(eventually([&] { return read_text(log).ends_with(" cut\n"); })) << read_text(log);
  }
}

// A burst that a slow member is owed waits as the frames the log keeps, and each is sealed only
// when the member's socket takes more: editors that paired send their edits at once, a member
// that paired reads nothing meanwhile, and the host removes another member, which advances every
// member's keys. Once the slow member reads again it gets every commit of every editor exactly
// once, in the log's order, each opened with its keys in turn (the key advance among them) and
// with every byte as sent.
TEST(LivePeers, SealedFramesKeepTheirOrderAndBytesThroughABurstWithASlowMember) {
  PairingWorld p;
  ASSERT_FALSE(p.code.empty()) << p.w.error;
  using namespace kl::live;
  using namespace kl::live::test;
  const auto log = p.w.dir.path() / "peer.txt";
  Peer peer(peer_command(p.w, "burst", p.code + ",4,30,1500,8191,70000,200,300000,1024") + " > '" + log.string() + "'");
  ASSERT_TRUE(eventually([&] { return read_text(log).starts_with("ready "); })) << read_text(log);
  const auto ready = read_text(log).substr(0, read_text(log).find('\n') + 1);
  const auto removed = std::stoull(ready.substr(6));
  ASSERT_TRUE(eventually([&] { return read_text(log) == ready + "sent\n"; })) << read_text(log);
  net::send_local_message(p.w.server->inbox, p.host.conn,
                          encode_envelope(msg("remove", body({{"c", Value::unsigned_int(removed)}}))));
  const auto done = ready + "sent\nA gapless 30\nB gapless 30\nC gapless 30\nD gapless 30\nS gapless 120\n";
  EXPECT_TRUE(eventually([&] { return read_text(log) == done; })) << read_text(log);
}

// Members that paired and read nothing are each cut once what they are owed, weighed as the
// sealed frames it would make, reaches the backlog's bound. What they are owed is the one
// plaintext of each frame that all of them share: the process's heap holds about one bound's
// worth for three members at their bound, not three sealed copies: less than two bounds, as the
// members fall behind at points some MB apart (what their sockets took first differs), where
// three copies would hold three.
TEST(LivePeers, MembersThatReadNothingAreCutAtTheirBoundHoldingOneCopyOfWhatTheyAreOwed) {
  using namespace kl::live;
  constexpr std::size_t bound = 32 << 20;
  net::LiveNetLimits limits;
  limits.peer_backlog_bytes = bound;
  // The backlog's bound cuts them, not their writers' stall.
  limits.write_stall = std::chrono::minutes(10);
  PairingWorld p(limits);
  ASSERT_FALSE(p.code.empty()) << p.w.error;
  const auto log = p.w.dir.path() / "peer.txt";
  const auto resume = p.w.dir.path() / "resume";
  Peer peer(peer_command(p.w, "deafsealed", p.code + ",3," + resume.string()) + " > '" + log.string() + "'");
  ASSERT_TRUE(eventually([&] { return read_text(log) == "ready\n"; })) << read_text(log);
  const auto before = allocated_bytes();
  std::size_t most = 0, most_unsent = 0;
  std::set<std::uint64_t> cut;
  const auto heard = announce_rounds(
      p.w, p.host,
      [&](const Envelope& e) -> std::optional<std::string> {
        if (e.t != "peer" || msg_get_str(e.b, "state") == "in") return std::nullopt;
        if (msg_get_str(e.b, "state") != "gone") return "a member left as " + std::string(*msg_get_str(e.b, "state"));
        cut.insert(*msg_get_u64(e.b, "c"));
        return std::nullopt;
      },
      [&] {
        const auto now = allocated_bytes();
        most = std::max(most, now > before ? now - before : 0);
        most_unsent = std::max(most_unsent, p.w.server->unsent->load());
        return cut.size() == 3;
      });
  EXPECT_EQ(heard, "");
  EXPECT_EQ(cut.size(), 3u);
  // They waited for their bound: what waited for them weighed at least one bound.
  EXPECT_GE(most_unsent, bound) << "waiting at most, for a bound of " << bound << " each";
  EXPECT_LE(most, 2 * bound) << "bytes the heap held beyond what it held before the members fell behind";
  EXPECT_GE(most, bound - (1 << 20)) << "bytes the heap held beyond what it held before the members fell behind";
  write_file(resume, "");
  EXPECT_TRUE(eventually([&] { return read_text(log) == "ready\nA close 1006\nB close 1006\nC close 1006\n"; }))
      << read_text(log);
}

// A member on a slow link: it reads a little at a time, far slower than the server has frames for
// it, for several times the writer's stall bound. Its writer has something to send all along, and
// its bytes keep moving: the member is never cut, and gets every frame.
TEST(LivePeers, AMemberThatReadsSlowlyButSteadilyIsNotCutAsStalled) {
  using namespace std::chrono_literals;
  using namespace kl::live;
  using namespace kl::live::test;
  net::LiveNetLimits limits;
  limits.write_stall = 1500ms;
  OpenWorld o(limits);
  ASSERT_TRUE(o.w.server) << o.w.error;
  auto& w = o.w;
  auto& host = o.host;
  RawWsMember slow(w.port(), 64 << 10);
  ASSERT_TRUE(slow.upgraded());
  ASSERT_TRUE(slow.send(msg("hello", hello_body("editor", {{"app", Value("halvoric")}}))));
  while (slow.count("welcome") == 0 && slow.read(4096, true)) {
  }
  ASSERT_EQ(slow.count("welcome"), 1u);
  // The host window's 12 edits of 1 MiB each, sent while the member reads: their commits reach
  // the member's queue far faster than it takes them.
  constexpr std::size_t edits = 12;
  std::thread editing([&] {
    for (std::uint64_t n = 1; n <= edits; ++n) {
      auto edit = msg("edit", body({{"label", Value("edit " + std::to_string(n))},
                                    {"touched", Value(ValueArray{})},
                                    {"ops", Value(kl::Bytes(1 << 20, std::uint8_t(n)))}}));
      edit.n = n;
      net::send_local_message(w.server->inbox, host.conn, encode_envelope(edit));
    }
  });
  // 128 KiB every 50 ms, about 2.5 MB a second: some 5 s for the 12 MB, speaking every second.
  const auto start = std::chrono::steady_clock::now();
  auto spoke = start;
  std::string left;
  while (slow.count("commit") < edits && slow.read(128 << 10) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    if (left.empty()) left = left_as(host, slow.client_id);
    if (std::chrono::steady_clock::now() - spoke >= 1s) {
      spoke = std::chrono::steady_clock::now();
      ASSERT_TRUE(slow.send(msg("pong")));
    }
    std::this_thread::sleep_for(50ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  editing.join();
  std::string kinds;
  for (const auto& kind : slow.kinds) kinds += " " + kind;
  EXPECT_FALSE(slow.ended()) << "cut after " << slow.count("commit") << " commits, "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms; read:" << kinds << "; error " << slow.error << "; " << slow.bytes_read
                             << " bytes";
  EXPECT_EQ(slow.count("commit"), edits);
  if (left.empty()) left = left_as(host, slow.client_id);
  EXPECT_EQ(left, "") << "the host heard the member leave";
  EXPECT_GE(took, 2 * limits.write_stall) << "the member read faster than the server wrote: nothing was tested";
}

// A connection whose writer has nothing to send is never cut as stalled, however long past the
// bound: neither one that never joined (nothing is sent to it) nor a joined member that reads
// everything and answers the session's pings (sent only every 2 s, longer than this bound).
TEST(LivePeers, ConnectionsWithNothingToSendAreNotCutAsStalled) {
  using namespace std::chrono_literals;
  using namespace kl::live;
  using namespace kl::live::test;
  net::LiveNetLimits limits;
  limits.write_stall = 500ms;
  OpenWorld o(limits);
  ASSERT_TRUE(o.w.server) << o.w.error;
  RawWsMember unjoined(o.w.port(), 64 << 10);
  RawWsMember member(o.w.port(), 64 << 10);
  ASSERT_TRUE(unjoined.upgraded() && member.upgraded());
  ASSERT_TRUE(member.send(msg("hello", hello_body("editor", {{"app", Value("halvoric")}}))));
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 3s) {
    std::this_thread::sleep_for(100ms);
    const auto pings = member.count("ping");
    if (!member.read(1 << 16) || !unjoined.open()) break;
    if (member.count("ping") > pings) ASSERT_TRUE(member.send(msg("pong")));
  }
  EXPECT_TRUE(unjoined.open()) << "the connection that never joined was cut";
  EXPECT_TRUE(member.open()) << "the idle member was cut";
  EXPECT_EQ(member.count("welcome"), 1u);
  EXPECT_GE(member.count("ping"), 1u) << "the session's pings come every 2 s";
}

// The bounds a closed or stalled connection is cut by, as the program runs them.
TEST(LivePeers, TheCutBoundsAreTheHandshakesTimeAndTheWriteStall) {
  const net::LiveNetLimits limits;
  EXPECT_EQ(limits.handshake_wait, std::chrono::seconds(5));
  EXPECT_EQ(limits.write_stall, std::chrono::seconds(15));
}

}  // namespace
