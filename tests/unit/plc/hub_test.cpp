// The Modbus hub: programs on this computer connect over real loopback sockets while the
// test plays the page through the dispatcher (poll, respond, stop). The page's answer
// deadline is injected: long where the page answers, short where it must pass.
#include <gtest/gtest.h>

#include <thread>

#include "plc/plc_world.hpp"

namespace kl {
namespace {

using namespace kltest;
using std::chrono::milliseconds;

HubTiming deadline(milliseconds d) {
  HubTiming t;
  t.answer_deadline = d;
  return t;
}
const HubTiming patient = deadline(std::chrono::minutes(10));
const HubTiming hasty = deadline(milliseconds(5));

// Read holding registers 0 and 1, transaction `tid`; the answer gives 10 and 11.
std::string request(int tid) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04x00000006010300000002", tid);
  return buf;
}
std::string reply(int tid) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04x000000070103040000a000b", tid);
  return std::string(buf).erase(18, 1);
}

TEST(PlcHub, StartAnswersThePortAndRefusesWhatItMust) {
  PlcWorld w(patient);
  for (int low : {1, 502, 1023})
    EXPECT_EQ(w.answer("kl_plc_start", {{"port", low}}),
              "use a port from 1024 up (a port below needs administrator rights)")
        << low;
  // The first and the last port a person may choose are taken as they are.
  for (int edge : {1024, 65535}) {
    PlcWorld at_edge(patient);
    auto r = at_edge.call("kl_plc_start", {{"port", edge}});
    ASSERT_EQ(r.kind(), kl::RecordedReply::Kind::json) << edge << ": " << r.text();
    EXPECT_EQ(r.json().at("port"), edge);
  }
  auto port = w.start();
  EXPECT_NE(port, 0);
  EXPECT_EQ(w.answer("kl_plc_start", {{"port", 0}}), "already listening");

  PlcWorld other(patient);
  auto taken = other.answer("kl_plc_start", {{"port", port}});
  EXPECT_EQ(taken.rfind("cannot listen on port " + std::to_string(port) + ": ", 0), 0u) << taken;
  EXPECT_EQ(other.answer("kl_plc_poll"), "[]");
}

TEST(PlcHub, RequestsOnOneConnectionAreAnsweredInOrder) {
  PlcWorld w(patient);
  auto conn = connect_to(w.start());
  send_hex(conn, request(1));
  auto first = w.poll_until(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["bytes"], json_bytes(request(1)));
  const auto n = first[0]["id"].get<std::uint64_t>();
  EXPECT_EQ(w.answer("kl_plc_respond", {{"id", n}, {"bytes", json_bytes(reply(1))}}), "null");
  EXPECT_EQ(next_frame_hex(conn), reply(1));

  // Answers that send nothing: null, 7 bytes, 261 bytes. The connection goes on to the
  // next request each time, and the next thing the program reads is the last answer.
  const Json nothing[] = {nullptr, json_bytes("00020000000101"), Json(Bytes(261, 0))};
  int tid = 2;
  for (const auto& answer : nothing) {
    send_hex(conn, request(tid));
    auto got = w.poll_until(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], n + std::uint64_t(tid - 1)) << "ids rise by one per frame";
    EXPECT_EQ(w.answer("kl_plc_respond", {{"id", got[0]["id"]}, {"bytes", answer}}), "null");
    ++tid;
  }
  send_hex(conn, request(tid));
  auto last = w.poll_until(1);
  ASSERT_EQ(last.size(), 1u);
  w.answer("kl_plc_respond", {{"id", last[0]["id"]}, {"bytes", json_bytes(reply(tid))}});
  EXPECT_EQ(next_frame_hex(conn), reply(tid));
}

TEST(PlcHub, PollWritesEachRequestAsIdAndBytes) {
  PlcWorld w(patient);
  auto conn = connect_to(w.start());
  send_hex(conn, "000100000006010300000002");
  std::string polled;
  eventually([&] { return (polled = w.answer("kl_plc_poll")) != "[]"; });
  EXPECT_EQ(polled.substr(polled.find(",\"bytes\"")), ",\"bytes\":[0,1,0,0,0,6,1,3,0,0,0,2]}]");
  EXPECT_EQ(polled.rfind("[{\"id\":", 0), 0u);
}

TEST(PlcHub, AnUnansweredRequestStaysQueuedAndGetsNoReply) {
  PlcWorld w(hasty);
  auto conn = connect_to(w.start());
  // The second request is read only once the first one's deadline passed unanswered.
  send_hex(conn, request(1) + request(2));
  auto got = w.poll_until(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["bytes"], json_bytes(request(1)));
  EXPECT_EQ(got[1]["bytes"], json_bytes(request(2)));
  // A late answer is kept and never sent: a broken frame then closes the connection, and
  // the program reads nothing before the close.
  w.answer("kl_plc_respond", {{"id", got[0]["id"]}, {"bytes", json_bytes(reply(1))}});
  send_hex(conn, "000100010006010300000002");
  EXPECT_EQ(next_frame_hex(conn), "closed");
}

TEST(PlcHub, TheSixtyFifthUnfetchedRequestClosesItsConnection) {
  PlcWorld w(hasty);
  auto conn = connect_to(w.start());
  std::string many;
  for (int i = 1; i <= 65; ++i) many += request(i);
  send_hex(conn, many);
  EXPECT_EQ(next_frame_hex(conn), "closed");
  auto queued = w.call("kl_plc_poll").json();
  ASSERT_EQ(queued.size(), 64u);
  EXPECT_EQ(queued[63]["bytes"], json_bytes(request(64)));
}

TEST(PlcHub, AFifthConnectionIsClosedAtOnce) {
  PlcWorld w(patient);
  auto port = w.start();
  std::vector<net::Socket> four;
  for (int i = 1; i <= 4; ++i) {
    four.push_back(connect_to(port));
    send_hex(four.back(), request(i));
  }
  auto waiting = w.poll_until(4);
  ASSERT_EQ(waiting.size(), 4u);
  auto fifth = connect_to(port);
  EXPECT_EQ(next_frame_hex(fifth), "closed");
  for (const auto& r : waiting) {
    int tid = r["bytes"][1].get<int>();
    w.answer("kl_plc_respond", {{"id", r["id"]}, {"bytes", json_bytes(reply(tid))}});
  }
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(next_frame_hex(four[i - 1]), reply(i)) << "connection " << i;
}

TEST(PlcHub, ConnectionsThatSendNothingLoseTheirPlaceToANewcomer) {
  PlcWorld w(patient);
  auto port = w.start();
  // Four places taken: three say nothing, one sends half a frame; one program waits for
  // the page, and keeps its place throughout.
  auto busy = connect_to(port);
  send_hex(busy, request(1));
  ASSERT_EQ(w.poll_until(1).size(), 1u);
  std::vector<net::Socket> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect_to(port));
    if (i == 1) send_hex(idle.back(), request(9).substr(0, 10));
    std::this_thread::sleep_for(milliseconds(20));  // a clear order of their idle times
  }
  // Each newcomer takes the place of the one idle longest, and is served.
  for (int i = 0; i < 3; ++i) {
    auto newcomer = connect_to(port);
    send_hex(newcomer, request(20 + i));
    auto got = w.poll_until(1);
    ASSERT_EQ(got.size(), 1u) << "newcomer " << i;
    EXPECT_EQ(got[0]["bytes"], json_bytes(request(20 + i)));
    EXPECT_EQ(next_frame_hex(idle[i]), "closed") << "the one idle longest went: " << i;
    idle[i] = std::move(newcomer);
  }
  // Now all four wait for the page: a fifth is closed at once.
  auto fifth = connect_to(port);
  EXPECT_EQ(next_frame_hex(fifth), "closed");
}

TEST(PlcHub, AFrameThatBreaksTheFramingEndsItsConnection) {
  PlcWorld w(patient);
  auto port = w.start();
  const char* broken[] = {
      "000100010006010300000002",  // protocol id 1
      "0001000000010103",          // length 1
      "00010000ffff0103",          // length 65535
  };
  for (const char* frame : broken) {
    auto conn = connect_to(port);
    send_hex(conn, frame);
    EXPECT_EQ(next_frame_hex(conn), "closed") << frame;
  }
  EXPECT_EQ(w.answer("kl_plc_poll"), "[]");
}

TEST(PlcHub, AfterStopTheOldPortRefusesAndANewStartWorks) {
  PlcWorld w(patient);
  const auto old_port = w.start();
  auto waiting = connect_to(old_port);
  send_hex(waiting, request(1));
  w.poll_until(1);
  EXPECT_EQ(w.answer("kl_plc_stop"), "null");
  EXPECT_EQ(next_frame_hex(waiting), "closed") << "a connection waiting for an answer closes";
  EXPECT_EQ(w.answer("kl_plc_poll"), "[]");

  // A start right after the stop: the old listener must not come back with it.
  const auto new_port = w.start();
  EXPECT_TRUE(eventually([&] {
    return !net::Socket::connect_tcp({net::IpAddress::v4({127, 0, 0, 1}), old_port}, std::chrono::seconds(30));
  })) << "the old port still accepts";
  auto conn = connect_to(new_port);
  send_hex(conn, request(7));
  auto got = w.poll_until(1);
  ASSERT_EQ(got.size(), 1u);
  w.answer("kl_plc_respond", {{"id", got[0]["id"]}, {"bytes", json_bytes(reply(7))}});
  EXPECT_EQ(next_frame_hex(conn), reply(7));
}

TEST(PlcHub, APymodbusClientReadsWhatThePageAnswers) {
  PlcWorld w(patient);
  auto port = w.start();
  std::string printed;
  std::thread program([&] {
    printed = run_output("/usr/bin/python3 " + source_path("tests/unit/plc/modbus_client.py") + " " +
                         std::to_string(port) + " 3 2");
  });
  for (int i = 0; i < 3; ++i) {
    auto got = w.poll_until(1);
    ASSERT_EQ(got.size(), 1u);
    auto req = got[0]["bytes"].get<Bytes>();
    ASSERT_EQ(req.size(), 12u);
    EXPECT_EQ(req[7], 3) << "function 3";
    Bytes answer = {req[0], req[1], 0, 0, 0, 7, req[6], 3, 4, 0, std::uint8_t(20 + i), 0, 11};
    w.answer("kl_plc_respond", {{"id", got[0]["id"]}, {"bytes", answer}});
  }
  program.join();
  EXPECT_EQ(printed, "22 11\n");
}

}  // namespace
}  // namespace kl
