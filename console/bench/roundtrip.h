// The benchmarks' kept connection: a message socket on loopback whose server side answers every request with
// a function, and a client that sends one request again and again and takes each reply whole.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hvrt/hvsocket.h"

namespace benchsocket {

using Answer = std::function<std::uint32_t(MsgHeader&, std::string&)>;

// Serves `rounds` requests on one accepted connection; answer turns a request into its reply.
inline void serve(MessageSocket& server, int rounds, const Answer& answer) {
  while (server.serverAccept() != 0) server.waitForClient(100);
  char buffer[1024];
  for (int i = 0; i < rounds; ++i) {
    MsgHeader header;
    std::string body;
    std::int32_t st = 0;
    do {
      std::uint32_t got = 0;
      st = server.getMessage(header, buffer, sizeof buffer, got, 5);
      body.append(buffer, got);
    } while (st == HVSOCK_MORE_DATA);
    header.setErrorCode(answer(header, body));
    server.setMessage(header, body);
  }
  server.serverAcceptTerm();
}

// Seconds for `rounds` requests of task and command (GetParameter unless given); the last reply's size.
inline double run(const std::string& request, int rounds, std::size_t* replySize, const Answer& answer,
                  std::uint8_t task = 3, std::uint8_t command = 1) {
  MessageSocket server(0);
  server.initSession("127.0.0.1");
  std::thread t([&] { serve(server, rounds, answer); });
  MessageSocket client("127.0.0.1", static_cast<std::int16_t>(server.boundPort()), 5);
  client.initSession(nullptr);
  char buffer[1024];
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    MsgHeader header(2, task, command, 0);
    client.setMessage(header, request);
    std::size_t total = 0;
    std::int32_t st = 0;
    do {
      std::uint32_t got = 0;
      st = client.getMessage(header, buffer, sizeof buffer, got, 5);
      total += got;
    } while (st == HVSOCK_MORE_DATA);
    if (header.getErrorCode() != 0) {
      std::fprintf(stderr, "request failed: 0x%x\n", header.getErrorCode());
      std::exit(1);
    }
    if (replySize) *replySize = total;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  client.setEndMessage();
  t.join();
  return s;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace benchsocket
