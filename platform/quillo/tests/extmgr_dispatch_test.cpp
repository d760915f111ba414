// Registration, order, refusal, recursion ids and argument slots of the hooked calls.
#include <quillo/qextmgr.h>
#include <quillo/qstatus.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace {

// Hooks store calls through qcExtMgrRegister, makes the calls, and checks which callbacks ran, in
// what order and with what arguments. The named callbacks append a Seen to the shared vector seen,
// and a test compares it either as the string from order() or entry by entry. The fixture clears
// seen and refuseWith before a test and deregisters afterwards what reg() collected in regs_. The
// vector has no lock, so the tests that run several threads use callbacks that touch atomics
// instead.
struct Seen {
  std::string who;
  uint16_t event;
  uint16_t kind;
  uint16_t status;
  std::vector<uint64_t> args;
};
std::vector<Seen> seen;
// What cbRefuse returns. QERR_EM_CONTINUE lets the hooked call go on; a before-callback that
// returns something else, even 0, ends it with that value.
QSTATUS refuseWith = QERR_EM_CONTINUE;

// How many argument slots record() copies for an event, as it takes them by pointer range. An
// event without a case here gets one slot, so hooking a call with more arguments needs a new case
// or the rest goes unchecked.
size_t slotCount(uint16_t event) {
  switch (event) {
    case QEVT_DBOPEN:
      return 7;
    case QEVT_NOTEOPEN:
    case QEVT_NOTEOPENBYUNID:
    case QEVT_FTINDEX:
      return 4;
    case QEVT_DBCREATE:
    case QEVT_NOTEDELETE:
    case QEVT_DBCOMPACT:
      return 3;
    case QEVT_NOTECREATE:
    case QEVT_NOTEUPDATE:
    case QEVT_DBDELETENOTES:
    case QEVT_REPLINFOGET:
    case QEVT_REPLINFOSET:
      return 2;
    default:
      return 1;
  }
}

// Copies the slot values, so entries outlast the record. Slots that hold pointers are kept as
// addresses: tests compare where they point, not what is there.
QSTATUS record(const char* who, QEXTRECORD* r) {
  seen.push_back(
      {who, r->eventId, r->kind, r->status, std::vector<uint64_t>(r->args, r->args + slotCount(r->eventId))});
  return QERR_EM_CONTINUE;
}
QSTATUS cbA(QEXTRECORD* r) {
  return record("A", r);
}
QSTATUS cbB(QEXTRECORD* r) {
  return record("B", r);
}
QSTATUS cbC(QEXTRECORD* r) {
  return record("C", r);
}
// Records before it refuses, so a refused call still leaves an "R0" in order().
QSTATUS cbRefuse(QEXTRECORD* r) {
  record("R", r);
  return refuseWith;
}

// Joins the callback's letter and its side, 0 for before and 1 for after: A before and then B
// after gives "A0 B1 ". The trailing blank belongs to the expected strings.
std::string order() {
  std::string s;
  for (const auto& e : seen) s += e.who + std::to_string(e.kind) + " ";
  return s;
}

class ExtMgrDispatch : public qtest::StoreTest {
 protected:
  void SetUp() override {
    qtest::StoreTest::SetUp();
    seen.clear();
    refuseWith = QERR_EM_CONTINUE;
  }
  void TearDown() override {
    // The results are ignored because a test may have removed a handle itself; the second removal
    // then just returns QERR_BAD_HANDLE.
    for (QHANDLE h : regs_) qcExtMgrDeregister(h);
    qtest::StoreTest::TearDown();
  }
  // Uses EXPECT rather than ASSERT because it returns a value, and ASSERT needs a void function.
  // The handle is kept in regs_ so that the callback does not leak into the next test.
  QHANDLE reg(uint16_t event, uint16_t flags, QEXTCALLBACK cb, uint16_t rid = 0) {
    QHANDLE h = 0;
    EXPECT_EQ(qcExtMgrRegister(event, flags, cb, rid, &h), 0);
    EXPECT_NE(h, 0u);
    regs_.push_back(h);
    return h;
  }
  std::vector<QHANDLE> regs_;
};

TEST_F(ExtMgrDispatch, CallbacksRunInRegistrationOrderBeforeAndAfter) {
  QDBHANDLE db = createAndOpen("order.qsf");
  reg(QEVT_NOTECREATE, QEXT_BEFORE, cbA);
  reg(QEVT_NOTECREATE, QEXT_AFTER, cbB);
  reg(QEVT_NOTECREATE, QEXT_BEFORE | QEXT_AFTER, cbC);
  reg(QEVT_NOTECREATE, QEXT_BEFORE, cbA);  // the same callback twice runs twice
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  // The before side runs A, C, A and passes over B, which asked for the after side alone. The
  // after side keeps registration order too, not the reverse: B, then C.
  EXPECT_EQ(order(), "A0 C0 A0 B1 C1 ");
  for (const auto& e : seen) {
    EXPECT_EQ(e.event, QEVT_NOTECREATE);
    EXPECT_EQ(e.args[0], db);
    // The slot holds the address of the caller's own variable.
    EXPECT_EQ(e.args[1], reinterpret_cast<uintptr_t>(&n));
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_NE(n, 0u);
  QSFnoteClose(n);
  QSFDbClose(db);
}

TEST_F(ExtMgrDispatch, AfterCallbacksSeeTheFailingStatus) {
  reg(QEVT_DBOPEN, QEXT_AFTER, cbA);
  QDBHANDLE db = 0;
  // The open fails, yet the after-callback still runs and gets the same status as the caller.
  QSTATUS st = QSFDbOpen("absent.qsf", &db);
  ASSERT_NE(st, 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, st);
}

TEST_F(ExtMgrDispatch, BeforeCallbackEndsTheCall) {
  // The second case refuses with 0: the caller gets a success status although no database was
  // created, so 0 from a before-callback is not the same as going on.
  struct Case {
    QSTATUS refusal;
  } cases[] = {{QERR_BAD_ARG}, {0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    seen.clear();
    // Drops the previous round's three registrations, so that a round dispatches over one set.
    for (QHANDLE h : regs_) qcExtMgrDeregister(h);
    regs_.clear();
    refuseWith = c.refusal;
    reg(QEVT_DBCREATE, QEXT_BEFORE, cbA);
    reg(QEVT_DBCREATE, QEXT_BEFORE | QEXT_AFTER, cbRefuse);
    reg(QEVT_DBCREATE, QEXT_BEFORE | QEXT_AFTER, cbB);
    EXPECT_EQ(QSFDbCreate("refused.qsf", 0xFF01, 0), c.refusal);
    // Not performed, later before-callbacks and every after-callback skipped.
    EXPECT_EQ(order(), "A0 R0 ");
    EXPECT_FALSE(std::filesystem::exists(data_ + "/refused.qsf"));
  }
}

QHANDLE nestDb = 0;
// Lets the first run of cbNest alone make the inner call. If the recursion id were not honoured,
// the order would come out wrong instead of the callback recursing without end.
int nested = 0;
QSTATUS cbNest(QEXTRECORD* r) {
  record("N", r);
  if (nested++ == 0) {
    QNOTEHANDLE inner = 0;
    if (QSFNoteCreate(nestDb, &inner) == 0) QSFnoteClose(inner);
  }
  return QERR_EM_CONTINUE;
}

TEST_F(ExtMgrDispatch, CallsFromACallbackSkipItsOwnRecursionId) {
  uint16_t r1 = 0, r2 = 0;
  ASSERT_EQ(qcExtMgrRecursionId(&r1), 0);
  ASSERT_EQ(qcExtMgrRecursionId(&r2), 0);
  // Ids are handed out one after another, with no other taker between the two requests.
  EXPECT_EQ(r2, r1 + 1);
  nestDb = createAndOpen("nest.qsf");
  nested = 0;
  // N and A share r1 while B has r2. The outer create runs N0; its inner create skips N and A and
  // gives B0; back in the outer one A0 and B0 follow.
  reg(QEVT_NOTECREATE, QEXT_BEFORE, cbNest, r1);
  reg(QEVT_NOTECREATE, QEXT_BEFORE, cbA, r1);
  reg(QEVT_NOTECREATE, QEXT_BEFORE, cbB, r2);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(nestDb, &n), 0);
  QSFnoteClose(n);
  // The inner create, made by N under r1, runs only B; the outer one runs all three.
  EXPECT_EQ(order(), "N0 B0 A0 B0 ");
  QSFDbClose(nestDb);
}

// Filled by the registration that cbRegisters makes; zero means it has not been made yet, which
// keeps later runs from adding B again.
QHANDLE lateReg = 0;
QSTATUS cbRegisters(QEXTRECORD* r) {
  record("A", r);
  if (!lateReg) qcExtMgrRegister(QEVT_NOTECLOSE, QEXT_BEFORE, cbB, 0, &lateReg);
  return QERR_EM_CONTINUE;
}

TEST_F(ExtMgrDispatch, RegisteringFromACallbackAndDeregistering) {
  QDBHANDLE db = createAndOpen("late.qsf");
  lateReg = 0;
  QHANDLE first = reg(QEVT_NOTECLOSE, QEXT_BEFORE, cbRegisters);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  ASSERT_EQ(QSFnoteClose(n), 0);
  ASSERT_NE(lateReg, 0u);
  // This handle did not come from reg(), so it is added by hand for TearDown to remove.
  regs_.push_back(lateReg);
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  ASSERT_EQ(QSFnoteClose(n), 0);
  // The first close gives just A0: B, registered during that dispatch, does not join it. The
  // second close gives A0 B0.
  EXPECT_EQ(order(), "A0 A0 B0 ");

  seen.clear();
  ASSERT_EQ(qcExtMgrDeregister(first), 0);
  EXPECT_EQ(qcExtMgrDeregister(first), QERR_BAD_HANDLE);
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  ASSERT_EQ(QSFnoteClose(n), 0);
  EXPECT_EQ(order(), "B0 ");
  QSFDbClose(db);
}

// A handshake with cbBlocks: it sets entered once it is running and then spins until the test sets
// release.
std::atomic<bool> entered{false}, release{false};
QSTATUS cbBlocks(QEXTRECORD*) {
  entered = true;
  while (!release) std::this_thread::yield();
  return QERR_EM_CONTINUE;
}
QHANDLE selfReg = 0;
int selfCalls = 0;
// Removes its own registration while it is running. A removal that waited for this call as well
// would block the thread on itself.
QSTATUS cbDropsItself(QEXTRECORD*) {
  ++selfCalls;
  qcExtMgrDeregister(selfReg);
  return QERR_EM_CONTINUE;
}

TEST_F(ExtMgrDispatch, DeregisterWaitsForRunningCallsOnOtherThreads) {
  QDBHANDLE db = createAndOpen("wait.qsf");
  entered = false;
  release = false;
  QHANDLE h = 0;
  // Registered directly rather than through reg(), since the remover thread takes this handle away
  // within the test.
  ASSERT_EQ(qcExtMgrRegister(QEVT_NOTECREATE, QEXT_BEFORE, cbBlocks, 0, &h), 0);
  std::thread caller([&] {
    QNOTEHANDLE n = 0;
    if (QSFNoteCreate(db, &n) == 0) QSFnoteClose(n);
  });
  while (!entered) std::this_thread::yield();
  std::atomic<bool> returned{false};
  std::thread remover([&] {
    qcExtMgrDeregister(h);
    returned = true;
  });
  // The callback is known to be running, so the removal has to wait. The pause gives the remover
  // time to reach that wait; one that did not wait would very likely have returned by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  // Must come before the joins: the caller is inside the callback and the remover waits for it, so
  // neither could finish.
  release = true;
  remover.join();
  caller.join();
  EXPECT_TRUE(returned.load());

  // A callback that deregisters itself neither waits for itself nor runs again.
  selfCalls = 0;
  ASSERT_EQ(qcExtMgrRegister(QEVT_NOTECREATE, QEXT_BEFORE, cbDropsItself, 0, &selfReg), 0);
  for (int i = 0; i < 2; ++i) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(db, &n), 0);
    QSFnoteClose(n);
  }
  EXPECT_EQ(selfCalls, 1);
  QSFDbClose(db);
}

TEST_F(ExtMgrDispatch, RegisterRejectsBadArguments) {
  // Starts at a non-zero value so that the reset to 0 by a failed registration can be seen.
  QHANDLE h = 7;
  EXPECT_EQ(qcExtMgrRegister(QEVT_DBOPEN, 0, cbA, 0, &h), QERR_BAD_ARG);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(qcExtMgrRegister(QEVT_DBOPEN, 4, cbA, 0, &h), QERR_BAD_ARG);
  EXPECT_EQ(qcExtMgrRegister(QEVT_DBOPEN, QEXT_AFTER, nullptr, 0, &h), QERR_BAD_ARG);
  EXPECT_EQ(qcExtMgrRegister(QEVT_DBOPEN, QEXT_AFTER, cbA, 0, nullptr), QERR_BAD_ARG);
  EXPECT_EQ(qcExtMgrRecursionId(nullptr), QERR_BAD_ARG);
  EXPECT_EQ(qcExtMgrDeregister(0), QERR_BAD_HANDLE);
}

// A registration that comes and goes while other threads make hooked calls. Its callback touches state that
// the test frees as soon as the removal returns: a callback entered after that is a use after free.
struct Churned {
  struct Payload {
    std::atomic<int> hits{0};
  };
  // Replaced for each use of the slot, and freed once the removal has returned.
  std::atomic<Payload*> payload{nullptr};
  std::atomic<bool> removed{false};
  // Counts callbacks that were entered after removed was set; the test expects 0.
  std::atomic<int> late{0};
};
// One slot for each instantiation of churnCallback. The callback gets no argument that names its
// slot, so the index is fixed at compile time.
Churned churned[4];
std::atomic<long> staysSeen{0}, otherStaysSeen{0};

template <int I>
QSTATUS churnCallback(QEXTRECORD*) {
  Churned& c = churned[I];
  // Checked before the payload is touched, so that a late entry is counted first.
  if (c.removed.load()) c.late.fetch_add(1);
  c.payload.load()->hits.fetch_add(1);
  // Long enough that removals often meet a running call.
  for (int i = 0; i < 200; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
  return QERR_EM_CONTINUE;
}
QSTATUS countStays(QEXTRECORD*) {
  staysSeen.fetch_add(1);
  return QERR_EM_CONTINUE;
}
QSTATUS countOtherStays(QEXTRECORD*) {
  otherStaysSeen.fetch_add(1);
  return QERR_EM_CONTINUE;
}

// Each caller's round makes two hooked calls, of two events; the registrations that come and go take turns
// over this table of events and sides, beside one that stays on each event.
TEST_F(ExtMgrDispatch, RegistrationsThatComeAndGoMissNoCallAndAreNotCalledOnceRemoved) {
  constexpr int kCallers = 3, kCycles = 100;
  const QEXTCALLBACK callbacks[] = {churnCallback<0>, churnCallback<1>, churnCallback<2>, churnCallback<3>};
  const struct {
    uint16_t event, kind;
  } turns[] = {{QEVT_REPLINFOGET, QEXT_BEFORE},
               {QEVT_REPLINFOGET, QEXT_AFTER},
               {QEVT_REPLINFOSET, QEXT_BEFORE},
               {QEVT_REPLINFOSET, QEXT_AFTER | QEXT_BEFORE}};
  reg(QEVT_REPLINFOGET, QEXT_BEFORE, countStays);
  reg(QEVT_REPLINFOSET, QEXT_AFTER, countOtherStays);
  // A caller raises started before its two calls and done after both. Rounds numbered above an
  // earlier reading of started, up to a later reading of done, therefore lie wholly between the
  // two readings.
  std::atomic<long> started[kCallers] = {}, done[kCallers] = {};
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t)
    callers.emplace_back([&, t] {
      QREPLINFO info{};
      while (!stop) {
        started[t].fetch_add(1);
        qcDbReplSettingsGet(0, &info);  // no such database: the call is short, its hooks run all the same
        qcDbReplSettingsSet(0, &info);
        done[t].fetch_add(1);
      }
    });
  // Bounds the cycles and the waits inside them, so a slow machine runs fewer cycles instead of
  // hanging.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  long owed = 0;
  for (int cycle = 0; cycle < kCycles && std::chrono::steady_clock::now() < deadline; ++cycle) {
    Churned& c = churned[cycle % 4];
    // Payload and flag are set before registering, as a caller thread may enter the callback
    // before the registration has even returned. The slot was last used four cycles ago and still
    // holds a freed pointer and removed = true.
    c.payload = new Churned::Payload;
    c.removed = false;
    QHANDLE h = 0;
    // Moves on every four cycles while the slot changes each cycle: cycle 5 uses slot 1 with turn
    // 1. Sixteen cycles cover all pairs of slot and turn.
    const auto& turn = turns[(cycle / 4) % std::size(turns)];
    ASSERT_EQ(qcExtMgrRegister(turn.event, turn.kind, callbacks[cycle % 4], 0, &h), 0);
    // Every call that starts from now on and ends before the removal must reach the callback.
    long from[kCallers];
    for (int t = 0; t < kCallers; ++t) from[t] = started[t].load();
    for (int t = 0; t < kCallers; ++t)
      while (done[t].load() < from[t] + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    long owedNow = 0;
    // With from = 10 and done = 12, rounds 11 and 12 are owed. If the deadline cut the wait short,
    // done can still be below from, hence the floor of 0.
    for (int t = 0; t < kCallers; ++t) owedNow += std::max(0L, done[t].load() - from[t]);
    ASSERT_EQ(qcExtMgrDeregister(h), 0);
    // Set only after the removal has returned, so a callback that sees it ran too late.
    c.removed = true;
    // At least, not exactly: rounds under way at registration or removal may hit as well, and the
    // turn with both sides hits twice per call.
    EXPECT_GE(c.payload.load()->hits.load(), owedNow) << "cycle " << cycle;
    owed += owedNow;
    delete c.payload.load();
  }
  stop = true;
  for (auto& t : callers) t.join();
  long calls = 0;
  for (auto& d : done) calls += d.load();
  // Exact, because both staying registrations were made before the callers started and the callers
  // have been joined. A round makes one call of either event, so both counters equal the number of
  // rounds.
  EXPECT_EQ(staysSeen.load(), calls) << "the registration that stayed missed calls";
  EXPECT_EQ(otherStaysSeen.load(), calls) << "the registration that stayed on the other event missed calls";
  for (const Churned& c : churned) EXPECT_EQ(c.late.load(), 0);
  // Guards against a run in which no call was owed, where the checks above would pass without
  // testing anything.
  EXPECT_GT(owed, 0);
}

// A pointer as an argument slot holds it, for comparison with recorded values.
uint64_t p(const void* x) {
  return reinterpret_cast<uintptr_t>(x);
}

// Hooks one side only, so a raised event leaves one entry and seen lines up with want index by
// index, in the order of the calls.
TEST_F(ExtMgrDispatch, EveryHookedCallPassesItsArgumentSlots) {
  for (uint16_t ev :
       {QEVT_DBCLOSESESSION, QEVT_DBCLOSE, QEVT_DBCREATE, QEVT_DBDELETE, QEVT_NOTEOPEN, QEVT_NOTECLOSE,
        QEVT_NOTECREATE, QEVT_NOTEDELETE, QEVT_NOTEOPENBYUNID, QEVT_DBCOMPACT, QEVT_DBDELETENOTES,
        QEVT_REPLINFOGET, QEVT_REPLINFOSET, QEVT_NOTEUPDATE, QEVT_DBOPEN, QEVT_FTINDEX})
    reg(ev, QEXT_AFTER, cbA);
  const char* path = "slots.qsf";
  ASSERT_EQ(QSFDbCreate(path, 0xFF01, 3), 0);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen(path, &db), 0);
  QDBHANDLE db2 = 0;
  TIMEDATE since{}, m1{}, m2{};
  ASSERT_EQ(QSFDbOpenExtended(path, 0, 0, &since, &db2, &m1, &m2), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  ASSERT_EQ(QSFNoteUpdate(n, 0x10), 0);
  QNOTEID id = 0;
  qcNoteHeaderGet(n, QHDR_ID, &id);
  ASSERT_EQ(QSFnoteClose(n), 0);
  QNOTEHANDLE n2 = 0;
  ASSERT_EQ(QSFNoteOpen(db, id, 0, &n2), 0);
  ASSERT_EQ(QSFnoteClose(n2), 0);
  // several notes opened in one call: each open raises the event as an open of its own
  const QNOTEID two[] = {id, id};
  QNOTEHANDLE many[2] = {};
  QSTATUS manySt[2] = {};
  ASSERT_EQ(qcNotesOpen(db, two, 2, 0, many, manySt), 0);
  ASSERT_EQ(manySt[0] | manySt[1], 0u);
  for (QNOTEHANDLE m : many) ASSERT_EQ(QSFnoteClose(m), 0);
  uint32_t ft[4] = {};
  const char* stop = "stop.txt";
  ASSERT_EQ(QSFFTIndex(db, 2, stop, ft), 0);
  QREPLINFO info{};
  ASSERT_EQ(qcDbReplSettingsGet(db, &info), 0);
  ASSERT_EQ(qcDbReplSettingsSet(db, &info), 0);
  QHANDLE table = 0;
  ASSERT_EQ(IDCreateTable(4, &table), 0);
  ASSERT_EQ(IDInsert(table, id, nullptr), 0);
  // Raises QEVT_NOTEDELETE for the note in the table first. Its own after-callback runs once the
  // work is done, so QEVT_DBDELETENOTES comes second in want.
  ASSERT_EQ(QSFDbDeleteNotes(db, table), 0);
  // The two ways to close raise different events: this one QEVT_DBCLOSE, QSFDbClose below
  // QEVT_DBCLOSESESSION.
  ASSERT_EQ(qcDbClose(db2), 0);
  ASSERT_EQ(QSFDbClose(db), 0);
  uint32_t stats[4] = {};
  QSFDbCompact(path, 0, stats);
  ASSERT_EQ(QSFDbDelete(path), 0);

  using V = std::vector<uint64_t>;
  struct Want {
    uint16_t event;
    V args;  // empty: only the event is checked (pointers made inside the call)
  } want[] = {
      {QEVT_DBCREATE, {p(path), 0xFF01, 3}},
      {QEVT_DBOPEN, {p(path), 0, 0, 0, p(&db), 0, 0}},
      {QEVT_DBOPEN, {p(path), 0, 0, p(&since), p(&db2), p(&m1), p(&m2)}},
      {QEVT_NOTECREATE, {db, p(&n)}},
      {QEVT_NOTEUPDATE, {n, 0x10}},
      {QEVT_NOTECLOSE, {n}},
      {QEVT_NOTEOPEN, {db, id, 0, p(&n2)}},
      {QEVT_NOTECLOSE, {n2}},
      {QEVT_NOTEOPEN, {db, id, 0, p(&many[0])}},
      {QEVT_NOTEOPEN, {db, id, 0, p(&many[1])}},
      {QEVT_NOTECLOSE, {many[0]}},
      {QEVT_NOTECLOSE, {many[1]}},
      {QEVT_FTINDEX, {db, 2, p(stop), p(ft)}},
      {QEVT_REPLINFOGET, {db, p(&info)}},
      {QEVT_REPLINFOSET, {db, p(&info)}},
      {QEVT_NOTEDELETE, {db, id, 0}},
      {QEVT_DBDELETENOTES, {db, table}},
      {QEVT_DBCLOSE, {db2}},
      {QEVT_DBCLOSESESSION, {db}},
      {QEVT_DBCOMPACT, {p(path), 0, p(stats)}},
      {QEVT_DBDELETE, {p(path)}},
  };
  // Must stop the test on a mismatch, as the loop indexes want by positions in seen.
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].event, want[i].event);
    // An empty slot 3 tells the plain QSFDbOpen from the extended one, which passed &since there.
    if (want[i].event == QEVT_DBOPEN && want[i].args[3] == 0) {
      // QSFDbOpen passes pointers to its own two times; the rest are as given.
      auto got = seen[i].args;
      EXPECT_NE(got[5], 0u);
      EXPECT_NE(got[6], 0u);
      // Zeroed after the check, so that the whole vector can be compared with the zeros in want.
      got[5] = got[6] = 0;
      EXPECT_EQ(got, want[i].args);
    } else {
      EXPECT_EQ(seen[i].args, want[i].args);
    }
  }
  qcMemFree(table);
}

}  // namespace
