// A Hayes modem and a TAP paging central behind it, on the master of a PtyPair, scripted per test. In
// command mode every line ending in CR is a command: the dial ("ATD...") answers by `dial`, any other by the
// first rule whose prefix it starts with (any case), else by `command`. Once connected it is the central:
// "ID=" after the n-th CR, the answers to the log-on and to each block taken in turn (the last one repeats),
// the go-ahead after an accepted log-on, ESC EOT to the log-off, and back to command mode.
//
//   hvtest::PtyPair pty; pty.mapAs("COM7");
//   hvtest::ModemScript script; script.blocks = {hvtest::Reply::Nak, hvtest::Reply::Ack};
//   hvtest::ModemPeer peer(pty, script);
//   ... code under test pages through COM7 ...
//   ASSERT_TRUE(peer.waitForPages(1, 30000)); EXPECT_EQ(peer.pages()[0].message, "hello");
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/pty.h"

namespace hvtest {

enum class Reply { Ok, Error, Silence, Connect, Busy, NoCarrier, Ack, Nak, Rs, EscEot };

struct ModemScript {
  Reply command = Reply::Ok;
  std::vector<std::pair<std::string, Reply>> rules;  // command prefix (any case) → Ok, Error or Silence
  Reply dial = Reply::Connect;                       // Connect, Busy, NoCarrier or Silence
  int crsBeforeId = 1;                               // 0: no prompt ever
  std::string prompt = "ID=";                        // what the central sends as its prompt
  std::vector<Reply> logons = {Reply::Ack};          // Ack, Nak, EscEot or Silence, one per log-on request
  bool goAhead = true;                               // ESC "[p" CR after an accepted log-on
  std::vector<Reply> blocks = {Reply::Ack};          // Ack, Nak, Rs, EscEot or Silence, one per block
  std::string blockNote;  // sent before each block's answer (a central's own lines)
};

struct PageBlock {
  std::string pagerId, message;
  bool checksumOk = false;
  std::string raw;  // the block from STX to its closing CR
};

class ModemPeer {
 public:
  // Serves the master of `pty` on a thread of its own until destroyed.
  ModemPeer(PtyPair& pty, ModemScript script);
  ~ModemPeer();
  ModemPeer(const ModemPeer&) = delete;
  ModemPeer& operator=(const ModemPeer&) = delete;

  // What arrived so far, in order: command lines (without their CR), dialled numbers (what follows "ATDT"
  // or "ATDP"), log-on passwords, blocks, log-offs.
  std::vector<std::string> commands() const;
  std::vector<std::string> dials() const;
  std::vector<std::string> logons() const;
  std::vector<PageBlock> pages() const;
  int logoffs() const;
  // True once at least n blocks arrived (or n log-offs), within ms of real time.
  bool waitForPages(std::size_t n, int ms) const;
  bool waitForLogoffs(int n, int ms) const;
  // The block checksum of TAP: the low 12 bits of the 7-bit sum from STX to ETX, as three characters.
  static std::string checksum(const std::string& stxToEtx);

 private:
  void serve();
  void onCommand(const std::string& line);
  void onlineByte(char c);
  void answer(const std::string& text);
  static Reply next(std::vector<Reply>& list, std::size_t& used);

  PtyPair& pty_;
  ModemScript script_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<std::string> commands_, dials_, logons_;
  std::vector<PageBlock> pages_;
  int logoffs_ = 0;
  // State of the serving thread alone.
  bool online_ = false, loggedOn_ = false;
  int crs_ = 0;
  std::size_t logonsUsed_ = 0, blocksUsed_ = 0;
  std::string line_, frame_;
  std::thread thread_;
};

}  // namespace hvtest
