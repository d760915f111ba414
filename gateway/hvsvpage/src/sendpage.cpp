// The paging thread: one modem call per paging central, one page per pass, queues taking turns by "Timer"
// while several wait. Every page's fate is written to the page log; nothing else reports it.
#include <cstring>

#include "gateway/hvsvpage.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/text.h"

namespace hvsvpage {
namespace {
constexpr char kRule[] = "        ================================================";
constexpr char kCheckSettings[] = "         Could Not Fulfill Page Request, Check Settings: ";
constexpr std::uint32_t kPassSleepMs = 5000;
constexpr std::uint32_t kRedialSleepMs = 5000;
constexpr std::uint32_t kModemRetrySleepMs = 2000;
// The pause between passes is slept in slices of this length, 50 of them, so a stop request is
// noticed within about a tenth of a second.
constexpr std::uint32_t kSleepSliceMs = 100;
}  // namespace

// The modem is given the members and not the parameters, which have been moved from by then.
// settings_ and stop_ must therefore be declared ahead of modem_.
Pager::Pager(Settings settings, std::function<bool()> stop)
    : settings_(std::move(settings)), stop_(std::move(stop)), modem_(settings_, stop_) {}

// One step of the thread: choose a queue, open a call if there is none, send one page, look at the
// time slice. The parts below only set endCall_; the hang-up itself happens once, at the end. So
// when the last queue is removed, its call is closed in the same pass, before the next one returns
// at the empty list.
void Pager::pass() {
  if (isEmptyMSGQLIST() != 0) return;
  // A queue that its last request left empty gives way to the next that holds pages.
  if (current_ && !callOpen_ && isEmptyMSGQ(*current_) != 0) current_ = nullptr;
  if (!current_) GetNextMSGQ(&current_);
  if (!callOpen_ && current_) openCall();
  // A test of its own and not an else, so a call just opened sends its first page in the same
  // pass, before timeSlice can end it.
  if (callOpen_) sendOnePage();
  timeSlice();
  if (endCall_) {
    if (settings_.debug) log("           (Disconnecting)");
    endCall();
  }
}

// Does nothing on the line when no call is open, so it may follow a failed set-up too. Clearing
// severalWaiting_ makes the next call start a time slice of its own.
void Pager::endCall() {
  if (callOpen_) modem_.HangUp(call_.termination);
  severalWaiting_ = endCall_ = callOpen_ = false;
}

void Pager::hangUpLogged() {
  if (modem_.HangUp(call_.termination) != kOk) log("ERROR : Error closing ComPort");
}

// Logs the failed request and takes the head off the current queue. Pages behind it stay queued
// and get a fresh try, so current_ must be cleared after this call and not before.
void Pager::dropHead(const char* lineA, const char* lineB, const PageRequest& dumped, int modemRetries) {
  if (lineA) log(lineA);
  if (lineB) log(lineB);
  logRequestDump(settings_, dumped, modemRetries, dialAttempts_);
  PageRequest gone{};
  PopMSGQ(current_, &gone);
}

// Works on a copy of the head request in call_; the request itself stays queued for sendOnePage to
// send. call_ is kept for the whole call, because hanging up needs its termination string.
void Pager::openCall() {
  modemAttempts_ = settings_.dialAttempts;
  std::memset(&call_, 0, sizeof call_);
  if (isEmptyMSGQ(*current_) != 0 || PeekMSGQ(*current_, 1, &call_) != 0) {
    log(settings_.debug ? "ERROR : Could Not Peek for Params" : "ERROR : Could Not Get Params");
    return;
  }
  if (settings_.debug) {
    log("");
    log("================================================");
    log("Initializing Session:  DEBUG");
    log("================================================");
  }
  // Also sets dialAttempts_, the number of dials setUpCall may use.
  FillRequestDefaults(call_, settings_, dialAttempts_);
  if (CheckSessionRequest(call_, settings_) != kOk) {
    log("ERROR : Invalid Initialization Parameters");
    // A request that can't open a call is removed, or it would block the queue on each pass.
    PageRequest gone{};
    PopMSGQ(current_, &gone);
    return;
  }
  if (settings_.debug) {
    log(std::string("        Paging Number:       ") + call_.pagingNumber);
    log(os::text::asciiEqual(call_.dialType, "ATDT") ? "        Dial Type:           TONE"
                                                     : "        Dial Type:           PULSE");
    log("        Init String:         " +
        MakePrintable(std::strcmp(call_.initString, "*") == 0 ? "ATZ" : call_.initString));
    log(std::string("        Comm Port:           ") + call_.commPort);
    log("        Port Speed:          " + std::to_string(call_.portSpeed));
    log("        Modem Retries:       " + std::to_string(modemAttempts_));
    log("        Session Retries:     " + std::to_string(dialAttempts_));
    log("        Termination String:  " + MakePrintable(call_.termination));
    log("");
  }
  setUpCall();
}

// Runs port, modem and log-on until the call stands or one of two counters runs out:
// modemAttempts_ for port and modem failures, dialAttempts_ for dial and log-on failures. A stop
// request leaves the loop with the request still queued.
bool Pager::setUpCall() {
  while (!(stop_ && stop_())) {
    int rc = modem_.InitComPort(call_.commPort, call_.portSpeed);
    if (rc == kOk) rc = modem_.InitModem(call_.initString, modemAttempts_, call_.termination);
    if (rc == kOk) {
      rc = modem_.DialPagingCentral(call_.pagingNumber, call_.dialType, call_.password, call_.termination);
      if (rc == kOk) {
        callOpen_ = true;
        return true;
      }
      // With 2 dial attempts, the first failure leaves 1 and redials after 5 seconds with a full
      // set of modem attempts; the second leaves 0 and drops the request.
      if (--dialAttempts_ > 0) {
        hangUpLogged();
        os::clock::sleepMs(kRedialSleepMs);
        modemAttempts_ = settings_.dialAttempts;
        continue;
      }
      log(GetStringPtr(12));
      hangUpLogged();
      dropHead(kRule, kCheckSettings, call_, settings_.dialAttempts);
      // Lets the next pass pick a queue anew.
      current_ = nullptr;
      endCall_ = true;
      return false;
    }
    // The port or the modem failed; InitModem has hung up itself when the modem was silent.
    if (modem_.portOpen()) hangUpLogged();
    if (modemAttempts_ > 0) {
      log(" * Attempt failed, waiting 2 seconds before reattempting");
      os::clock::sleepMs(kModemRetrySleepMs);
    }
    // InitModem has already counted this attempt, so it is not counted again below.
    if (rc == kModemSilent && modemAttempts_ > 0) {
      log(formatText(" * RC = 99, Retries: %d", modemAttempts_));
      continue;
    }
    // With 2 modem attempts, the first failed open leaves 1 and tries again; the second leaves 0
    // and the request is dropped.
    if (--modemAttempts_ > 0) {
      log(formatText(" * RC = %d, Retries: %d", rc, modemAttempts_));
      continue;
    }
    dropHead("        ------------------------------------------------", kCheckSettings, call_,
             settings_.dialAttempts);
    current_ = nullptr;
    endCall_ = true;
    return false;
  }
  return false;
}

// Peeks at the head and removes it only when its fate is settled, so a page that a port failure
// cuts off is not lost.
void Pager::sendOnePage() {
  endCall_ = false;
  if (!current_) return;
  PageRequest page{};
  if (isEmptyMSGQ(*current_) != 0 || PeekMSGQ(*current_, 1, &page) != 0) {
    log(settings_.debug ? "ERROR : Peeking Message" : "ERROR : Could not get next message");
    endCall_ = true;
    return;
  }
  FillRequestDefaults(page, settings_, dialAttempts_);
  PageRequest gone{};
  bool take = true;
  // The queue is passed along because a request with a list of pager IDs is split there into one
  // page for each ID. A page that fails the check is logged and removed, and the call goes on.
  if (CheckPageRequest(page, current_, settings_) != kOk) {
    log(kRule);
    log("         Failure Sending Page Request, Invalid Params: ");
    logRequestDump(settings_, page, modemAttempts_, dialAttempts_);
  } else {
    if (settings_.debug) {
      log(kRule);
      log("         Transmitting Page Request");
    }
    logPageRecord(settings_, page);
    const int rc = modem_.SendPageBlock(page);
    if (rc != kOk) {
      log("ERROR : Error sending message to Paging Central");
      const char* text = nullptr;
      // Aborted and unanswered pages end the call; abandoned and refused ones cost only the page,
      // and the next one goes out on the same call.
      switch (rc) {
        case kPageAborted:
          text = "        Failure Sending Page Request, Check Settings: ";
          endCall_ = true;
          break;
        case kNoPageReply:
          text = "         Possible Failure Sending Page Request, Check Settings: ";
          endCall_ = true;
          break;
        case kPageAbandoned:
          text = "         Failure Sending Page Request, Check Settings: ";
          break;
        case kPageRefused:
          text = "         Failure Sending Page Request, Message Rejected: ";
          break;
        default:
          // A port failure: the page stays at the head for a later call.
          take = false;
          endCall_ = true;
      }
      if (text) {
        log(kRule);
        log(text);
        logRequestDump(settings_, page, modemAttempts_, dialAttempts_);
      }
    }
  }
  if (!take) return;
  if (PopMSGQ(current_, &gone) != 0) {
    endCall_ = true;
    return;
  }
  if (isEmptyMSGQ(*current_) != 0) finishQueue();
}

// current_ is moved on before the finished queue is deleted, so it is not left pointing at a queue
// that is gone. The call ends in either case, as the next queue needs a call of its own.
void Pager::finishQueue() {
  endCall_ = true;
  if (settings_.debug) log("           (Removing Queue from List)");
  MSGQ* finished = current_;
  if (GetNextMSGQ(&current_) != 1) {
    if (settings_.debug) log("           (No Other Message Queues Waiting)");
    current_ = nullptr;
  }
  if (DeleteFromListMSGQ(finished) != 0 && settings_.debug)
    log("WARNING: Could not delete Message Queue from List");
}

// Gives waiting queues their turn. The first pass that sees more than one queue starts the clock;
// later passes compare it with the timer setting and, once it has run out, move on and end the
// call.
void Pager::timeSlice() {
  if (severalWaiting_) {
    const std::uint64_t elapsed = (os::clock::steadyMs() - severalSinceMs_) / 1000;
    // Whole seconds, strictly greater: with a timer of 30, a slice of 30.9 seconds still counts as
    // 30 and goes on. The time left shown below is therefore at least 0.
    if (elapsed > static_cast<std::uint64_t>(settings_.timer)) {
      if (settings_.debug) log("   (TimeOut, Switch Queue)");
      endCall_ = true;
      if (GetNextMSGQ(&current_) != 1) {
        if (settings_.debug) log("WARNING: Multiple Queues Flagged But No Other Message Queues found");
        current_ = nullptr;
      }
    } else if (settings_.debug) {
      log(formatText("           (Multiple Queues Waiting, TimeLeft: %d)",
                     static_cast<int>(settings_.timer - static_cast<int>(elapsed))));
    }
    return;
  }
  const int n = GetNumQs();
  if (n > 1) {
    severalWaiting_ = true;
    severalSinceMs_ = os::clock::steadyMs();
  }
  if (settings_.debug && n > 0) log(formatText("           (Number Queues Waiting: %d)", n));
}

}  // namespace hvsvpage

// Runs passes until stopFlag is set. The settings are loaded once, so a changed setting takes
// effect when the thread is started again.
HVSVPAGE_C void* SendPage(void*, const int& stopFlag) {
  HV_GUARD_BEGIN
  const auto stopping = [&stopFlag] { return __atomic_load_n(&stopFlag, __ATOMIC_ACQUIRE) != 0; };
  hvsvpage::Pager pager(hvsvpage::LoadPagingSettings(), stopping);
  while (!stopping()) {
    pager.pass();
    for (std::uint32_t slept = 0; slept < hvsvpage::kPassSleepMs && !stopping();
         slept += hvsvpage::kSleepSliceMs)
      os::clock::sleepMs(hvsvpage::kSleepSliceMs);
  }
  // A stop may come between two pages of an open call; this hangs it up.
  pager.endCall();
  HV_GUARD_END_NOTHROW
  return nullptr;
}
