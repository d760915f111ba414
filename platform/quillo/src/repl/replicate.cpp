// replicate: a local database and its replica on another server of the machine root exchange the notes
// changed since their last replication. Copies keep identity and sequence; a note changed on both sides
// keeps the version with the newer sequence time and the other becomes a conflict document of the local
// database. Both files record the replication in their history, each from its own point of view.
#include "repl/replicate.h"

#include <quillo/qhandles.h>
#include <quillo/qnames.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "names/names.h"
#include "net/net.h"
#include "runtime/runtime.h"
#include "store/formula_glue.h"
#include "store/remote_db.h"
#include "store/store.h"
#include "store/wire.h"

namespace fs = std::filesystem;

namespace quillo::repl {
namespace {

using store::Database;
using store::Stmt;

// Also the index into the two-element added, updated and deleted counters of QREPLSTATS.
// writeReplicationLog reads slot 0 as pulled and slot 1 as pushed by literal number, so the values
// cannot change alone.
constexpr int kPull = 0, kPush = 1;
constexpr uint16_t kCluster = 0x8000;  // a push of the cluster replicator

// Packs both halves of a replica id into one map key: hi = 1, lo = 2 gives 0x0000000100000002. The
// cast comes before the shift because shifting a 32-bit value by 32 is undefined.
uint64_t idKey(const TIMEDATE& t) {
  return (static_cast<uint64_t>(t.hi) << 32) | t.lo;
}

std::string abbreviated(const std::string& name) {
  return names::abbreviate(name);
}

std::string shortName(const std::string& name) {
  std::string cn = names::commonName(name);
  std::erase(cn, ' ');
  return cn;
}

// 32 hex digits, each word zero padded to eight, so two ids never share a text. With the
// terminator it takes 33 of the 40 bytes.
std::string unidText(const QUNID& u) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X", u.w[0], u.w[1], u.w[2], u.w[3]);
  return buf;
}

// Reads the replication settings straight from the file, so that scanning a directory raises no opens.
bool readSettings(const fs::path& file, QREPLINFO& out) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Another process may hold a lock on the file. Waiting up to two seconds keeps a busy database
    // from looking like one without settings.
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* s = nullptr;
    // The blob must have exactly the size of QREPLINFO before it is copied over the caller's
    // structure. On any other outcome `out` stays as it was and the result is false.
    if (sqlite3_prepare_v2(db, "SELECT info FROM replica WHERE id = 1", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_bytes(s, 0) == static_cast<int>(sizeof out)) {
      std::memcpy(&out, sqlite3_column_blob(s, 0), sizeof out);
      ok = true;
    }
    sqlite3_finalize(s);
  }
  // Reached after a failed open too: SQLite usually hands out a connection object even then, and
  // it has to be released. Both this call and the finalize above accept null.
  sqlite3_close_v2(db);
  return ok;
}

// The .qsf files below a data directory in path order; hidden directories (the server's own) are skipped.
std::vector<fs::path> databaseFiles(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code forms keep an unreadable directory from throwing. An error ends the walk, and
  // the files found up to then are still returned.
  fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && walk != end; walk.increment(ec)) {
    std::string name = walk->path().filename().string();
    if (walk->is_directory(ec) && !name.empty() && name[0] == '.') {
      // Without this the next increment would descend into the hidden directory; `continue` alone
      // only passes over the directory entry itself.
      walk.disable_recursion_pending();
      continue;
    }
    if (walk->is_regular_file(ec) && equalFolded(walk->path().extension().string(), ".qsf"))
      files.push_back(walk->path());
  }
  // Directory order differs between file systems. The sort makes ReplicaIndex::find repeatable,
  // since it keeps the first path when two files carry the same replica id.
  std::sort(files.begin(), files.end());
  return files;
}

// Cuts the server part off a path at its last "!!": "A!!mail/x.qsf" becomes "mail/x.qsf", and a
// path without the mark is returned whole. The buffer starts zeroed, so a call that writes nothing
// gives an empty string.
std::string canonicalPath(QDBHANDLE h) {
  char canonical[QMAXPATH_OUT] = {};
  QSFDbPathGet(h, canonical, nullptr);
  std::string p = canonical;
  size_t bang = p.rfind("!!");
  return bang == std::string::npos ? p : p.substr(bang + 2);
}

// The history key of a pair that never replicated in a direction: every note is changed since.
constexpr int64_t kNoHistory = INT64_MIN;

// The time of the latest replication with the partner in that direction; none: kNoHistory.
int64_t historyKey(Database& db, const std::string& partner, int direction) {
  store::ReadTx rtx(db);
  Stmt q(db.prepare("SELECT time FROM repl_history WHERE partner = ? AND direction = ?"));
  // A read that cannot be made counts as no history. The transfer then goes through all notes and
  // judges them by their own stamps, which costs time but passes over no change.
  if (!q) return kNoHistory;
  q.bind(1, partner).bind(2, direction);
  return q.step() == SQLITE_ROW ? store::modKeyOf(q.td(0)) : kNoHistory;
}

// What the conflict rules need to know of one note. The sequence time is held as the integer key
// that historyKey also returns, so `seqKey` can be compared directly with `since`.
struct Version {
  QNOTEID id = 0;
  QUNID unid{};
  uint32_t seq = 0;
  int64_t seqKey = 0;
  bool deleted = false;
};

Version versionOf(const store::remote::ReplVersion& v) {
  return Version{v.id, v.unid, v.seq, store::modKeyOf(v.seqTime), v.deleted};
}

// The selection of the replication formula that applies when `server` pulls from `partner`; none: all.
std::optional<store::CompiledFormula> pullFormula(Database& db, const std::string& server,
                                                  const std::string& partner) {
  // `to` names the servers the formula applies to when they receive ($TITLE), `from` the servers
  // it applies to as sources ($ReplSrcServers). Either list may hold "-" as its entry for the
  // general case.
  struct Candidate {
    std::vector<std::string> to, from;
    store::Item formula;
  };
  std::vector<Candidate> notes;
  {
    // One read transaction spans the listing and the loading, so the formula notes come from a
    // single state of the file. It ends before any formula is loaded or compiled.
    store::ReadTx rtx(db);
    std::vector<QNOTEID> ids;
    Stmt q(db.prepare("SELECT note_id FROM note WHERE (class & ?) != 0 AND deleted = 0 ORDER BY note_id"));
    if (!q) return std::nullopt;
    q.bind(1, QNOTE_CLASS_REPLFORMULA);
    while (q.step() == SQLITE_ROW) ids.push_back(static_cast<QNOTEID>(q.i64(0)));
    for (QNOTEID id : ids) {
      store::Note n;
      if (db.loadNote(id, true, false, n)) continue;
      int f = n.findItem("$ReplFormula");
      if (f < 0) continue;
      notes.push_back({names::itemTexts(n.items, "$TITLE"), names::itemTexts(n.items, "$ReplSrcServers"),
                       n.items[static_cast<size_t>(f)]});
    }
  }
  // "-" matches only a literal "-" entry and a server name never matches one. The general case
  // therefore cannot win early, while a more specific pair is still being looked for.
  auto holds = [](const std::vector<std::string>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& e) {
      return name == "-" ? e == "-" : e != "-" && names::namesMatch(e, name);
    });
  };
  // From the most specific pair to the most general. For server A pulling from B, a note for A
  // from "-" beats one for "-" from B. Within one pair the lowest note id wins, because the
  // candidates were read in that order.
  const std::pair<std::string, std::string> order[] = {
      {server, partner}, {server, "-"}, {"-", partner}, {"-", "-"}};
  for (const auto& [to, from] : order)
    for (const auto& c : notes)
      if (holds(c.to, to) && holds(c.from, from)) {
        const auto& v = c.formula.value;
        // An item of the formula type holds compiled code and is loaded as it is. The value of any
        // other type is taken as formula source text and compiled here.
        if (c.formula.type == QTYPE_FORMULA) return store::loadFormula(v.data(), v.size());
        return store::formulaFromSource(std::string(v.begin(), v.end()));
      }
  return std::nullopt;
}

using store::CopySource;
using store::remote::Fetched;

// What a transfer writes into the destination: a replica copy of a source note, a conflict document made of
// it, or (pulling) a conflict document made of the destination's own version before the copy replaces it.
struct Op {
  enum Kind { Replica, Conflict, OwnConflictThenReplica } kind = Replica;
  // Points into the `notes` map of the running batch in transfer and is not owned. The map has to
  // outlive apply.
  const CopySource* note = nullptr;
  // Handed to the replica write. transfer sets it where it has already decided for the source: for
  // deletions and for a push that wins a conflict.
  bool force = false;
  // The unid, as hex text, of the document that a conflict copy belongs to; empty for a plain
  // replica.
  std::string winner;
  // Note id in the destination, not in the source; set only for OwnConflictThenReplica.
  QNOTEID own = 0;
  uint32_t* counter = nullptr;  // the statistic a written note adds to
  double kb = 0;
  QSTATUS status = 0;
  bool refused = false;  // a design note the partner does not let this server change
};

// One side of a transfer: the local file through its connection, or the partner's through its verbs.
class Side {
 public:
  virtual ~Side() = default;
  // `since` is inclusive, and kNoHistory asks for every note.
  virtual QSTATUS changed(int64_t since, std::vector<store::remote::ReplVersion>& out) = 0;
  // Gives one entry for each unid, in the order asked, and an empty one where the note does not
  // exist. transfer pairs the entries with its notes by position.
  virtual QSTATUS versions(const std::vector<QUNID>& unids,
                           std::vector<std::optional<store::remote::ReplVersion>>& out) = 0;
  // A note gone since it was listed is left out.
  virtual QSTATUS fetch(const std::vector<QNOTEID>& ids, std::map<QNOTEID, Fetched>& out) = 0;
  // Writes the ops in order, each with its status; a failure ends the batch (the ops after it are not done).
  virtual void apply(std::vector<Op>& ops) = 0;
  virtual QSTATUS history(const std::string& partner, int direction, const TIMEDATE& time,
                          const std::string& partnerPath) = 0;
  virtual const std::string& path() const = 0;
};

// Keeps only a reference, so the caller must hold the database open for as long as the side is in
// use.
class LocalSide : public Side {
 public:
  explicit LocalSide(Database& db) : db_(db) {}
  QSTATUS changed(int64_t since, std::vector<store::remote::ReplVersion>& out) override {
    return changedVersions(db_, since, [&](const store::remote::ReplVersion& v) { out.push_back(v); });
  }
  QSTATUS versions(const std::vector<QUNID>& unids,
                   std::vector<std::optional<store::remote::ReplVersion>>& out) override {
    // The whole batch is looked up in one read transaction, so the versions that are judged
    // together belong to the same state of the file.
    store::ReadTx rtx(db_);
    for (const QUNID& u : unids)
      if (QSTATUS st = versionRow(db_, u, out.emplace_back())) return st;
    return 0;
  }
  QSTATUS fetch(const std::vector<QNOTEID>& ids, std::map<QNOTEID, Fetched>& out) override {
    for (QNOTEID id : ids) {
      Fetched f;
      QSTATUS st = store::readCopySource(db_, id, f.note);
      // The note vanished between the listing and this read. Leaving it out of the map is the
      // signal transfer looks for; returning the status would end the whole replication.
      if (st == QERR_NOTE_INVALID) continue;
      if (st) return st;
      f.bytes = noteBytes(db_, id);
      out[id] = std::move(f);
    }
    return 0;
  }
  void apply(std::vector<Op>& ops) override {
    for (Op& op : ops) {
      switch (op.kind) {
        case Op::Replica:
          op.status = store::replicaWrite(*op.note, db_, op.force, nullptr);
          break;
        case Op::Conflict:
          op.status = store::conflictWrite(*op.note, db_, op.winner, nullptr);
          break;
        case Op::OwnConflictThenReplica:
          // The destination's own version is saved as a conflict document before the copy
          // overwrites it. If saving fails the copy is not written, so the version is not lost.
          op.status = store::conflictCopyNote(db_, op.own, db_, op.winner, nullptr);
          if (op.status == 0) op.status = store::replicaWrite(*op.note, db_, true, nullptr);
          break;
      }
      // The two excepted statuses concern a single note and the batch goes on. After any other
      // failure the remaining ops keep status 0, but transfer returns at the failed one before it
      // would count them.
      if (op.status && op.status != QERR_NOTE_EXISTS && op.status != QERR_NOTE_INVALID) return;
    }
  }
  QSTATUS history(const std::string& partner, int direction, const TIMEDATE& time,
                  const std::string& partnerPath) override {
    return writeHistory(db_, partner, direction, time, partnerPath);
  }
  const std::string& path() const override { return db_.path; }

 private:
  Database& db_;
};

// The partner's file: nothing of it is read here, every step is a request to the partner.
class RemoteSide : public Side {
 public:
  explicit RemoteSide(Database& db) : db_(db) {}
  QSTATUS changed(int64_t since, std::vector<store::remote::ReplVersion>& out) override {
    return store::remote::replChanged(db_, since, out);
  }
  QSTATUS versions(const std::vector<QUNID>& unids,
                   std::vector<std::optional<store::remote::ReplVersion>>& out) override {
    return store::remote::replVersions(db_, unids, out);
  }
  QSTATUS fetch(const std::vector<QNOTEID>& ids, std::map<QNOTEID, Fetched>& out) override {
    return store::remote::replFetch(db_, ids, out);
  }
  void apply(std::vector<Op>& ops) override {
    // only replica copies go to the partner: conflict documents are made while pulling, locally
    std::vector<store::remote::ReplWrite> writes;
    // Only the note and the force flag travel; kind, winner and own are dropped. An op of a
    // conflict kind would therefore arrive as a plain copy.
    for (const Op& op : ops) writes.push_back({op.note, op.force});
    std::vector<QSTATUS> results;
    QSTATUS st = store::remote::replWrite(db_, writes, results);
    for (size_t i = 0; i < ops.size(); ++i) {
      // the batches committed before a failure keep their results; the failed one and those after it fail
      ops[i].status = i < results.size() ? results[i] : st;
      // The remote bit is masked off, as the partner may report the refusal with it. The index
      // test limits this to answers about this very note: when the request as a whole is not
      // authorized, the status stays a failure.
      if ((ops[i].status & ~QSTS_REMOTE) == QERR_NOT_AUTHORIZED && i < results.size()) {
        ops[i].status = 0;
        ops[i].refused = true;
      }
    }
  }
  // The partner name is not sent. The direction is already the partner's view: after a pull here
  // it is told SENT.
  QSTATUS history(const std::string&, int direction, const TIMEDATE& time,
                  const std::string& partnerPath) override {
    return store::remote::replHistorySet(db_, direction, time, partnerPath);
  }
  const std::string& path() const override { return db_.path; }

 private:
  Database& db_;
};

// Two versions stamped in the same hundredth with the same sequence are told apart by their items.
bool sameItems(const std::vector<store::Item>& x, const std::vector<store::Item>& y) {
  // Compares position by position, and the form with both end iterators also demands equal
  // lengths. The same items in another order count as different.
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const store::Item& p, const store::Item& q) {
    return p.name == q.name && p.type == q.type && p.value == q.value;
  });
}

// Whether version `a` can have grown from `b`: more changes, the last of them later. Two versions of
// which neither can have grown from the other were changed apart.
bool grewFrom(const Version& a, const Version& b) {
  // Both tests are needed. Sequence 5 with a later time can have grown from sequence 3; sequence 5
  // with an earlier time cannot, nor can 3 have grown from it, so such a pair is treated as
  // changed apart.
  return a.seq > b.seq && a.seqKey > b.seqKey;
}

bool selected(const CopySource& s, const std::string& path, const store::CompiledFormula& f) {
  // the evaluation may change its items: the note the copy takes stays as it came
  std::vector<store::Item> items = s.items;
  store::NoteRow row = s.row;
  auto r = store::evaluateFormula(f, &items, &row, store::Mode::Search, path);
  // A formula that fails on a note does not select it, so the note is not copied.
  return r.status == 0 && r.selected;
}

// Everything one direction needs. It owns nothing: the sides, the formula and the outcome belong
// to replicateDatabase and must live until transfer returns. A null formula lets all notes
// through.
struct Transfer {
  Side& src;
  Side& dst;
  int index;       // kPull or kPush
  int64_t since;   // the destination side's history key of this direction
  bool sendStubs;  // the source's settings allow sending deletions
  const store::CompiledFormula* formula;
  DbOutcome& out;
};

// Copies the notes of the source changed since the last replication in this direction, a batch at a time:
// the destination's versions, the source's notes and the writes each take one request where a side is the
// partner. Conflict documents are made only while pulling, in the local database (the destination then).
QSTATUS transfer(Transfer& t) {
  std::vector<store::remote::ReplVersion> changed;
  if (QSTATUS st = t.src.changed(t.since, changed)) return st;
  QREPLSTATS& s = t.out.stats;
  double& kb = t.index == kPull ? s.kbReceived : s.kbSent;
  // At least one, since a batch of zero would never advance the loop. With 250 changed notes and a
  // batch of 100 the rounds take 100, 100 and 50.
  const size_t batch = std::max<size_t>(1, store::remote::replBatching().notes);
  for (size_t at = 0; at < changed.size(); at += batch) {
    const size_t n = std::min(batch, changed.size() - at);
    std::vector<QUNID> unids;
    for (size_t i = 0; i < n; ++i) unids.push_back(changed[at + i].unid);
    std::vector<std::optional<store::remote::ReplVersion>> theirs;
    if (QSTATUS st = t.dst.versions(unids, theirs)) return st;
    // The entries are read by position below, so a reply of another length would pair versions
    // with the wrong notes or run past the end.
    if (theirs.size() != n) return QSTS_REMOTE | QERR_BAD_REPLY;

    // What the stamps alone say about one note, settled before any note is fetched whole. `d` is
    // the destination's version, empty when it has none. `same` means equal stamps, which calls
    // for a look at the items.
    struct Plan {
      Version v;
      std::optional<Version> d;
      bool bothChanged = false, same = false;
    };
    std::vector<Plan> plans;
    // Two fetch lists: `wanted` holds source ids, `compared` holds destination ids of notes whose
    // stamps agree but which may still differ. They are ids of different files and must not be
    // mixed.
    std::vector<QNOTEID> wanted, compared;
    for (size_t i = 0; i < n; ++i) {
      Plan p{versionOf(changed[at + i]), std::nullopt};
      if (theirs[i]) p.d = versionOf(*theirs[i]);
      const Version& v = p.v;
      const auto& d = p.d;
      if (v.deleted) {
        // A deletion is dropped if the source may not send any or the destination already holds
        // the stub. A destination that never had the note still gets the stub.
        if (!t.sendStubs || (d && d->deleted)) continue;
      } else if (t.since == kNoHistory) {
        // The pair's first replication this way: nothing tells when the two files parted (a replica made
        // by copying the file keeps every stamp), so the versions' own stamps judge. One that can have
        // grown from the other was changed on one side only; the same stamps are the same version.
        const bool live = d && !d->deleted;
        // Skipped when the destination is as new or newer. If it has sequence 3 and the source 5,
        // later, the note is copied; if it has 6, later, it stays; if sequence and time point
        // opposite ways, both count as changed.
        if (live && ((d->seq == v.seq && d->seqKey == v.seqKey) || grewFrom(*d, v))) continue;
        p.bothChanged = live && !grewFrom(v, *d);
      } else {
        // With a history, a live version stamped at or after it was changed since. With since =
        // 100, keys 120 and 130 mean both sides changed; keys 120 and 90 mean only the source did.
        p.bothChanged = d && !d->deleted && v.seqKey >= t.since && d->seqKey >= t.since;
        p.same = d && !d->deleted && d->seq == v.seq && d->seqKey == v.seqKey;
        // Equal stamps from before the last replication are the same version, and the note is
        // done. Equal stamps since then go into `compared`, because two separate edits could have
        // received them.
        if (p.same && !p.bothChanged) continue;
        if (p.same) compared.push_back(d->id);
      }
      wanted.push_back(v.id);
      plans.push_back(p);
    }
    std::map<QNOTEID, Fetched> notes, own;
    // Only notes that survived the stamp checks are fetched whole, which keeps untouched documents
    // off the wire.
    if (QSTATUS st = t.src.fetch(wanted, notes)) return st;
    if (QSTATUS st = t.dst.fetch(compared, own)) return st;

    std::vector<Op> ops;
    for (const Plan& p : plans) {
      const Version& v = p.v;
      const auto& d = p.d;
      auto note = notes.find(v.id);
      if (note == notes.end()) continue;  // gone since the list was read
      Op op;
      // Map nodes do not move, so the pointer holds while `notes` is left unchanged. The map lives
      // to the end of this round, past apply.
      op.note = &note->second.note;
      if (v.deleted) {
        // Deletions leave the loop here, ahead of the formula and the conflict rules: they are
        // sent whatever the formula selects and never make a conflict document. They count only if
        // the destination had an entry for the note, and they add no kilobytes.
        op.force = true;
        op.counter = d ? &s.deleted[t.index] : nullptr;
        ops.push_back(std::move(op));
        continue;
      }
      if (p.same) {
        auto mine = own.find(d->id);
        // Equal stamps and equal items: both files already hold this version, so neither a copy
        // nor a conflict document is made.
        if (mine != own.end() && sameItems(note->second.note.items, mine->second.note.items)) continue;
      }
      // The formula sees the note as the source holds it, with the source's path. A note it leaves
      // out is not written even if the destination has an older copy.
      if (t.formula && !selected(note->second.note, t.src.path(), *t.formula)) continue;
      op.kb = static_cast<double>(note->second.bytes) / 1024.0;
      if (p.bothChanged) {
        // The later sequence time wins; at the same time the higher sequence does, and a full tie
        // goes to the source. Source 120 with sequence 4 loses to destination 130 with sequence 3;
        // at 120 each, sequence 4 beats 3.
        bool srcWins = v.seqKey != d->seqKey ? v.seqKey > d->seqKey : v.seq >= d->seq;
        if (t.index == kPull) {
          // Both versions share this unid, so the conflict document points at the right note
          // whichever of them is kept.
          op.winner = unidText(v.unid);
          if (srcWins) {
            // The copy takes over the note and counts as an update. The conflict document made of
            // the old version is not counted.
            op.kind = Op::OwnConflictThenReplica;
            op.own = d->id;
            op.counter = &s.updated[t.index];
          } else {
            // The destination's version stays in place and the losing source version arrives
            // beside it as a new document, hence the count under added.
            op.kind = Op::Conflict;
            op.counter = &s.added[t.index];
          }
        } else {
          if (!srcWins) continue;  // the partner's newer version is pulled, not overwritten
          op.force = true;
          op.counter = &s.updated[t.index];
        }
      } else {
        op.counter = d ? &s.updated[t.index] : &s.added[t.index];
      }
      ops.push_back(std::move(op));
    }
    // All notes of the round were dropped, so the destination is spared an empty write request.
    if (ops.empty()) continue;
    t.dst.apply(ops);
    for (const Op& op : ops) {
      // not newer than the destination's version, gone since the list was read, or refused as design
      if (op.status == QERR_NOTE_EXISTS || op.status == QERR_NOTE_INVALID || op.refused) continue;
      // Ends the transfer with the earlier writes in place. replicateDatabase then records no
      // history, so the next run lists the same notes again and the stamps sort out those already
      // copied.
      if (op.status) return op.status;
      if (op.counter) ++*op.counter;
      kb += op.kb;
    }
  }
  return 0;
}

// Sets the outcome's status and adds the line for the log's Events field, then hands the status
// back so that a caller can return in one step.
QSTATUS fail(DbOutcome& out, std::string line, QSTATUS st) {
  out.events.push_back(std::move(line));
  out.status = st;
  return st;
}

std::string amount(double kb) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", kb);
  return buf;
}

// The length parameter has 16 bits. Longer text, such as the log of a large session, is cut at
// 65534 bytes; without the limit the cast would wrap, and 65537 bytes would be stored as 1.
QSTATUS setText(QNOTEHANDLE n, const char* item, const std::string& value) {
  return QSFItemSetText(n, item, value.c_str(),
                        static_cast<uint16_t>(std::min<size_t>(value.size(), 0xFFFE)));
}

struct StatRead {
  uint32_t value = 0;
};

// Accepts only type 0, whose value is read as a 32-bit number; addStat writes its totals with the
// same type. For other types, or when the statistic does not exist yet, the total read stays 0.
QSTATUS readStat(void* ctx, const char*, const char*, uint16_t type, const void* value) {
  if (type == 0) static_cast<StatRead*>(ctx)->value = *static_cast<const uint32_t*>(value);
  return 1;
}

// The update is given a total rather than an increment, so the present value is read first: 7 on
// record and n = 3 writes 10.
void addStat(const char* name, uint32_t n) {
  StatRead r;
  StatTraverse("Replica", name, readStat, &r);
  uint32_t v = r.value + n;
  StatUpdate("Replica", name, 1, 0, &v);
}

}  // namespace

namespace {
// Reads columns by position. The SELECTs of versionRow and changedVersions must both keep the
// order note_id, unid, seq, seq_time, class, deleted. A unid of the wrong size is left zeroed.
store::remote::ReplVersion versionOfRow(Stmt& q) {
  store::remote::ReplVersion v;
  v.id = static_cast<QNOTEID>(q.i64(0));
  auto u = q.bytes(1);
  if (u.size() == sizeof v.unid) std::memcpy(&v.unid, u.data(), sizeof v.unid);
  v.seq = static_cast<uint32_t>(q.i64(2));
  v.seqTime = q.td(3);
  v.cls = static_cast<uint16_t>(q.i64(4));
  v.deleted = q.i64(5) != 0;
  return v;
}
}  // namespace

// Deletion stubs are returned as well, since transfer has to tell a deleted note from one that
// never existed. `out` is empty both for an absent note and after a failure; only the status
// separates them.
QSTATUS versionRow(Database& db, const QUNID& unid, std::optional<store::remote::ReplVersion>& out) {
  out.reset();
  Stmt q(db.prepare("SELECT note_id, unid, seq, seq_time, class, deleted FROM note WHERE unid = ?"));
  if (!q) return QERR_INTERNAL;
  q.blob(1, &unid, sizeof unid);
  int rc = q.step();
  if (rc == SQLITE_ROW) out = versionOfRow(q);
  // a failed read is no "absent": the replicator would send the note again as new
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : sql::statusOf(rc);
}

// Calls `each` from the oldest change to the newest, inside the read transaction. The bound is
// inclusive so that a change in the same tick as the recorded time is not missed; the repeats this
// brings are weeded out by the stamps in transfer.
QSTATUS changedVersions(Database& db, int64_t since,
                        const std::function<void(const store::remote::ReplVersion&)>& each) {
  store::ReadTx rtx(db);
  Stmt q(db.prepare(
      "SELECT note_id, unid, seq, seq_time, class, deleted FROM note WHERE modkey >= ? ORDER BY modkey"));
  if (!q) return QERR_INTERNAL;
  q.bind(1, since);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) each(versionOfRow(q));
  return rc == SQLITE_DONE ? 0 : sql::statusOf(rc);
}

// The first call for a directory opens all its databases and keeps the ids; later calls only look
// them up. A replica added afterwards is not seen by the same index. An empty result means none.
std::string ReplicaIndex::find(const std::string& datadir, const TIMEDATE& replicaId) {
  auto it = dirs_.find(datadir);
  if (it == dirs_.end()) {
    std::map<uint64_t, std::string> ids;
    for (const auto& f : databaseFiles(datadir)) {
      QREPLINFO info{};
      if (!readSettings(f, info) || ((info.flags & QREPL_NEVER) && !withNever_)) continue;
      // emplace does not overwrite, so of two files with the same replica id the first in path
      // order is kept. The path is stored relative with forward slashes.
      ids.emplace(idKey(info.replicaId), f.lexically_relative(datadir).generic_string());
    }
    it = dirs_.emplace(datadir, std::move(ids)).first;
  }
  auto f = it->second.find(idKey(replicaId));
  return f == it->second.end() ? std::string() : f->second;
}

// Remembers answers per server. An empty path in the cache means "known to be absent" and comes
// back with QERR_NOEXIST, so the server is not asked twice about the same id.
std::string ReplicaIndex::findOn(const std::string& server, const TIMEDATE& replicaId, QSTATUS& st) {
  st = 0;
  auto& known = servers_[server];
  auto it = known.find(idKey(replicaId));
  if (it != known.end()) {
    if (it->second.empty()) st = QERR_NOEXIST;
    return it->second;
  }
  char rel[QMAXPATH_OUT] = {};
  st = qcReplicaFind(server.c_str(), &replicaId, rel);
  std::string found = st ? std::string() : rel;
  if (!found.empty() && !withNever_) {
    // the replicator passes over a replica marked never to replicate, as it does one of its own
    std::vector<std::string> res;
    QREPLINFO info{};
    st = store::remoteCall(server, net::Verb::DbInfo, {found}, res);
    // The third result holds the settings as escaped bytes. The size test below guards the memcpy:
    // a short or garbled reply becomes an error instead of half-filled flags.
    auto raw = st || res.size() < 3 ? std::nullopt : store::wire::unescape(res[2]);
    if (!st && (!raw || raw->size() != sizeof info)) st = QSTS_REMOTE | QERR_BAD_REPLY;
    if (st) return {};
    std::memcpy(&info, raw->data(), sizeof info);
    if (info.flags & QREPL_NEVER) {
      // Turned into an ordinary "absent" and cached as such below, so the settings are not
      // requested again for this id.
      found.clear();
      st = QERR_NOEXIST;
    }
  }
  if (st && st != QERR_NOEXIST) return {};  // not known either way: asked again next time
  known[idKey(replicaId)] = found;
  return found;
}

QSTATUS writeHistory(Database& db, const std::string& partner, int direction, const TIMEDATE& time,
                     const std::string& partnerPath) {
  // Takes the write lock at once, so waiting for another writer happens here and not halfway
  // through the change.
  if (QSTATUS st = db.run("BEGIN IMMEDIATE")) return st;
  std::vector<uint8_t> t;
  putTime(t, time);
  Stmt s(db.prepare(
      "INSERT OR REPLACE INTO repl_history(partner, direction, time, database) VALUES(?, ?, ?, ?)"));
  // Stays in place when the statement cannot be prepared, which leads to the rollback below.
  QSTATUS st = QERR_INTERNAL;
  if (s) {
    s.bind(1, partner).bind(2, direction).blob(3, t.data(), t.size()).bind(4, partnerPath);
    st = sql::statusOf(s.step());
  }
  if (st == 0) st = db.run("COMMIT");
  // Covers a failed COMMIT too; otherwise the connection would be left inside an open transaction.
  if (st) db.run("ROLLBACK");
  return st;
}

// Sums names and values for the kilobyte statistic: an item with a 4-byte name and a 10-byte value
// adds 14. COALESCE is there because SUM over no rows is NULL. A failed read gives 0, as a
// statistic is no reason to stop a replication.
uint64_t noteBytes(Database& db, QNOTEID id) {
  store::ReadTx rtx(db);
  Stmt q(db.prepare("SELECT COALESCE(SUM(LENGTH(value) + LENGTH(name)), 0) FROM item WHERE note_id = ?"));
  if (!q) return 0;
  q.bind(1, id);
  return q.step() == SQLITE_ROW ? static_cast<uint64_t>(q.i64(0)) : 0;
}

// Empty when the name cannot be resolved; replicateWith then logs the name as it was given.
std::string canonicalServer(const std::string& server) {
  net::Endpoint ep;
  return net::resolveEndpoint(server, ep) ? std::string() : ep.name;
}

// Runs in fixed stages: resolve the partner, open the local file and check its settings, find and
// open the partner's replica, then pull, then push. Each failure leaves its status in `out`.
// Writes made before a failure stay, but their direction gets no history entry.
QSTATUS replicateDatabase(const std::string& partner, const std::string& localPath, uint16_t flags,
                          ReplicaIndex& index, DbOutcome& out) {
  out = DbOutcome{};
  out.localPath = localPath;
  // Neither bit means both directions: flags 0 pulls and pushes, PUSH alone only pushes, and both
  // bits together do both.
  bool pull = (flags & QREPLICATE_PULL) || !(flags & QREPLICATE_PUSH);
  bool push = (flags & QREPLICATE_PUSH) || !(flags & QREPLICATE_PULL);
  QSTATUS st;

  // The partner's server handle: reachable, and its canonical name. The cluster replicator resolves the
  // member without it.
  std::string peer;
  if (flags & kCluster) {
    store::RemoteServer remote;
    if ((st = store::resolveRemoteServer(partner, remote)))
      return fail(out, "Unable to replicate with server " + partner + ": " + statusText(st), st);
    peer = remote.name;
  } else {
    quillo::DbHandle h;
    st = QSFDbOpenExtended((partner + "!!").c_str(), QDBOPEN_INTERNAL, 0, nullptr, h.put(), nullptr, nullptr);
    if (st) return fail(out, "Unable to replicate with server " + partner + ": " + statusText(st), st);
    if (auto db = store::findDbHandle(h.get(), st)) peer = db->server;
  }
  // No event line is added. The status also makes partnerFailed end the session, since the
  // remaining databases would fare the same.
  if (peer.empty()) return out.status = QERR_BAD_ARG;  // the partner is this server

  quillo::DbHandle local, remote;
  QHANDLE names = 0;
  // The local file is opened under a names list made for the partner, not without one. The list is
  // freed straight after the open, before the status is looked at, so it is released on failure
  // too.
  if ((st = qcNamesListCreate(peer.c_str(), &names))) return out.status = st;
  st = QSFDbOpenExtended(localPath.c_str(), 0, names, nullptr, local.put(), nullptr, nullptr);
  qcMemFree(names);
  if (st) return fail(out, "Unable to replicate " + localPath + ": " + statusText(st), st);
  // From here on the messages, the log and the partner's history show the path as the open handle
  // reports it rather than as the caller typed it.
  out.localPath = canonicalPath(local.get());
  QREPLINFO localInfo{}, remoteInfo{};
  if ((st = qcDbReplSettingsGet(local.get(), &localInfo))) return out.status = st;
  if (localInfo.flags & (QREPL_DISABLED | QREPL_NEVER))
    return fail(out, "Replication is disabled for " + out.localPath, QERR_REPL_DISABLED);

  std::string rel = index.findOn(peer, localInfo.replicaId, st);
  if (st == QERR_NOEXIST)
    return fail(out, "Unable to replicate " + out.localPath + ": no replica on " + abbreviated(peer),
                QERR_NOEXIST);
  if (st) return fail(out, "Unable to replicate " + out.localPath + ": " + statusText(st), st);
  out.partnerPath = rel;
  st = QSFDbOpenExtended((peer + "!!" + rel).c_str(), QDBOPEN_INTERNAL, 0, nullptr, remote.put(), nullptr,
                         nullptr);
  if (st) return fail(out, "Unable to replicate " + out.localPath + ": " + statusText(st), st);
  if ((st = qcDbReplSettingsGet(remote.get(), &remoteInfo))) return out.status = st;
  // Only the DISABLED flag is tested. A partner replica marked never to replicate has been dealt
  // with by findOn, which reports it as absent unless the index was built to include such files.
  if (remoteInfo.flags & QREPL_DISABLED)
    return fail(out, "Replication is disabled for " + out.localPath, QERR_REPL_DISABLED);
  // Set only after both files are open and allowed to replicate. writeReplicationLog prints
  // counter lines for reached databases alone.
  out.reached = true;

  auto l = store::findDb(local.get(), st);
  auto r = l ? store::findRemoteDb(remote.get(), st) : nullptr;
  if (!l || !r) return out.status = st ? st : QERR_INTERNAL;
  std::string self = rt::identity();
  LocalSide mine(*l);
  RemoteSide theirs(*r);

  if (pull) {
    // Taken before the changes are listed and stored as the history time. A note changed while the
    // transfer runs is then listed again next time; a time taken afterwards would hide it for
    // good.
    TIMEDATE start = store::nowTime();
    auto formula = pullFormula(*l, self, peer);
    // Both directions take their starting point from the local file's history. The source's
    // settings decide about deletions, here the partner's and in the push the local ones.
    Transfer t{theirs,
               mine,
               kPull,
               historyKey(*l, peer, QREPLHIST_RECEIVED),
               !(remoteInfo.flags & QREPL_NO_DELETIONS),
               formula ? &*formula : nullptr,
               out};
    if ((st = transfer(t)))
      return fail(out, "Unable to replicate " + out.localPath + ": " + statusText(st), st);
    // Written only after the complete transfer, as it declares everything before `start`
    // exchanged. Each file gets its own view of the one event: RECEIVED here, SENT at the partner.
    if ((st = writeHistory(*l, peer, QREPLHIST_RECEIVED, start, rel)) ||
        (st = theirs.history(self, QREPLHIST_SENT, start, out.localPath)))
      return fail(out, "Unable to replicate " + out.localPath + ": " + statusText(st), st);
  }
  // Comes after the pull when both are asked for: conflicts are then settled in the local file,
  // and the push carries the surviving versions and the new conflict documents. No formula applies
  // to it.
  if (push) {
    TIMEDATE start = store::nowTime();
    Transfer t{
        mine,    theirs, kPush, historyKey(*l, peer, QREPLHIST_SENT), !(localInfo.flags & QREPL_NO_DELETIONS),
        nullptr, out};
    if ((st = transfer(t)))
      return fail(out, "Unable to replicate " + out.localPath + ": " + statusText(st), st);
    if ((st = writeHistory(*l, peer, QREPLHIST_SENT, start, rel)) ||
        (st = theirs.history(self, QREPLHIST_RECEIVED, start, out.localPath)))
      return fail(out, "Unable to replicate " + out.localPath + ": " + statusText(st), st);
  }
  // `mine` and `theirs` refer to these databases and must not be used from here on. The references
  // are dropped before the handles are closed.
  r.reset();
  l.reset();
  remote.close();
  local.close();
  return 0;
}

QSTATUS writeReplicationLog(const std::string& partner, const TIMEDATE& start, const TIMEDATE& finish,
                            const std::vector<DbOutcome>& outcomes) {
  std::string self = rt::identity();
  std::string s = shortName(self), p = shortName(partner);
  std::string body, events;
  for (const auto& o : outcomes) {
    // The newline goes between events, not after the last one.
    for (const auto& e : o.events) events += (events.empty() ? "" : "\n") + e;
    if (!o.reached) continue;
    const QREPLSTATS& x = o.stats;
    // Each reached database gives two tab-separated lines. The first is the local file receiving,
    // with counter slot 0 and its kilobytes in the received column; the second is the partner's
    // file receiving, with slot 1 and the kilobytes in the sent column.
    body += s + " " + o.localPath + "\t" + p + "!!" + o.partnerPath + "\t" + std::to_string(x.added[0]) +
            "\t" + std::to_string(x.deleted[0]) + "\t" + std::to_string(x.updated[0]) + "\t" +
            amount(x.kbReceived) + "\t0.0\t(pulled from " + p + " " + o.localPath + "\t)\r\n";
    body += p + " " + o.partnerPath + "\t" + s + "!!" + o.localPath + "\t" + std::to_string(x.added[1]) +
            "\t" + std::to_string(x.deleted[1]) + "\t" + std::to_string(x.updated[1]) + "\t0.0\t" +
            amount(x.kbSent) + "\t(pushed to " + p + " " + o.localPath + "\t)\r\n";
  }
  quillo::DbHandle db;
  QSTATUS st = QSFDbOpenExtended("log.qsf", QDBOPEN_INTERNAL, 0, nullptr, db.put(), nullptr, nullptr);
  if (st == QERR_NOEXIST) {
    st = QSFDbCreate("log.qsf", 0xFF01, 0);
    // QERR_EXISTS means that someone else created the log between the two calls. That is as good
    // as creating it, and the second open takes it.
    if (st && st != QERR_EXISTS) return st;
    st = QSFDbOpenExtended("log.qsf", QDBOPEN_INTERNAL, 0, nullptr, db.put(), nullptr, nullptr);
  }
  if (st) return st;
  quillo::NoteHandle n;
  if ((st = QSFNoteCreate(db.get(), n.put()))) return st;
  if ((st = setText(n.get(), "Form", "Replication")) || (st = setText(n.get(), "Server", self)) ||
      (st = setText(n.get(), "SourceServer", partner)) ||
      (st = QSFItemSetTime(n.get(), "StartTime", &start)) ||
      (st = QSFItemSetTime(n.get(), "FinishTime", &finish)) || (st = setText(n.get(), "Body", body)) ||
      (st = setText(n.get(), "Events", events)))
    return st;
  // The document is saved once all its items are set, so a failure above leaves no half-filled
  // entry in the log.
  return QSFNoteUpdate(n.get(), 0);
}

// Adds pulled and pushed notes together. Exactly one of Successful and Failed goes up per session,
// however many databases it covered.
void countSession(bool successful, const std::vector<DbOutcome>& outcomes) {
  uint32_t added = 0, updated = 0, deleted = 0;
  for (const auto& o : outcomes)
    for (int i = 0; i < 2; ++i) {
      added += o.stats.added[i];
      updated += o.stats.updated[i];
      deleted += o.stats.deleted[i];
    }
  addStat(successful ? "Successful" : "Failed", 1);
  addStat("Docs.Added", added);
  addStat("Docs.Updated", updated);
  addStat("Docs.Deleted", deleted);
}

namespace {

// Every live document of a form in the address books.
template <class F>
void forEachDocument(std::string_view form, F&& f) {
  for (const auto& book : names::addressBooks()) {
    std::shared_ptr<Database> db;
    if (store::openDatabase(book, QDBOPEN_READONLY | QDBOPEN_NOACTIVITY, "", db)) continue;
    store::ReadTx tx(*db);
    std::vector<QNOTEID> ids;
    if (auto* p = db->prepare("SELECT note_id FROM note WHERE class = 1 AND deleted = 0 ORDER BY note_id")) {
      Stmt q(p);
      while (q.step() == SQLITE_ROW) ids.push_back(static_cast<QNOTEID>(q.i64(0)));
    }
    for (QNOTEID id : ids) {
      std::vector<store::Item> items;
      if (db->loadItems(id, false, items)) continue;
      auto forms = names::itemTexts(items, "Form");
      // Only the first value of the Form item decides.
      if (!forms.empty() && equalFolded(forms[0], form)) f(items);
    }
  }
}

// The key of the file's last change, read without an open through the platform.
int64_t lastChange(const fs::path& file) {
  sqlite3* db = nullptr;
  int64_t v = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM dbinfo WHERE key = 'lastchange'", -1, &s, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(db);
  return v;
}

// The local databases (relative paths) that have a replica on the partner.
std::vector<std::string> localReplicas(const std::string& partner, ReplicaIndex& index) {
  std::vector<std::string> out;
  std::string dir = rt::dataDirectory();
  const auto files = databaseFiles(dir);
  for (const auto& f : files) {
    QREPLINFO info{};
    QSTATUS st = 0;
    // The cheap local checks come first, so the partner is asked only about files that may
    // replicate. The answers stay in `index`, where replicateDatabase finds them again. A failed
    // request also leaves the file out.
    if (readSettings(f, info) && !(info.flags & QREPL_NEVER) &&
        !index.findOn(partner, info.replicaId, st).empty())
      out.push_back(f.lexically_relative(dir).generic_string());
  }
  return out;
}

// Failures that concern the partner rather than one database end the session.
bool partnerFailed(QSTATUS st) {
  // The remote bit is removed so that the same error counts whether it arose here or was reported
  // by the partner.
  QSTATUS e = st & ~QSTS_REMOTE;
  return e == QERR_SERVER_NOT_RESPONDING || e == QERR_NO_PATH_TO_SERVER || e == QERR_BAD_ARG;
}

}  // namespace

QSTATUS replicateWith(const std::string& partner, const std::vector<std::string>& databases, uint16_t flags,
                      std::vector<DbOutcome>* outcomesOut) {
  TIMEDATE start = store::nowTime();
  // Shared by all databases of the session, so what was learned about the partner while listing is
  // not asked for again.
  ReplicaIndex index;
  std::vector<DbOutcome> outcomes;
  std::vector<std::string> dbs = databases;
  QSTATUS first = 0;
  // An empty list stands for every local database with a replica on the partner. The partner must
  // be resolved first; an empty resolved name means this server, which cannot be its own partner.
  if (dbs.empty()) {
    store::RemoteServer remote;
    QSTATUS st = store::resolveRemoteServer(partner, remote);
    if (st == 0 && remote.name.empty()) st = QERR_BAD_ARG;
    if (st) {
      DbOutcome o;
      o.status = first = st;
      if (st != QERR_BAD_ARG)
        o.events.push_back("Unable to replicate with server " + partner + ": " + statusText(st));
      outcomes.push_back(std::move(o));
    } else {
      dbs = localReplicas(remote.name, index);
    }
  }
  for (const auto& db : dbs) {
    DbOutcome o;
    QSTATUS st = replicateDatabase(partner, db, flags | QREPLICATE_NOLOG, index, o);
    outcomes.push_back(std::move(o));
    // The first failure becomes the session's result, but the other databases still get their turn
    // unless the partner itself failed.
    if (st && !first) first = st;
    if (partnerFailed(st)) break;
  }
  countSession(first == 0, outcomes);
  // One log document covers the whole session, failed ones included. Its own status is not passed
  // on, so a log that cannot be written does not turn a good replication into a failed one.
  if (!(flags & QREPLICATE_NOLOG) && (first & ~QSTS_REMOTE) != QERR_BAD_ARG) {
    std::string canonical = canonicalServer(partner);
    writeReplicationLog(canonical.empty() ? partner : canonical, start, store::nowTime(), outcomes);
  }
  if (outcomesOut) *outcomesOut = std::move(outcomes);
  return first;
}

// A connection document counts only if this server is its source, it has a destination,
// "Replication" is among its tasks and it is enabled, either as "1" or as the word.
std::vector<Connection> replicationConnections() {
  std::vector<Connection> out;
  std::string self = rt::identity();
  forEachDocument("Connection", [&](const std::vector<store::Item>& items) {
    auto first = [&](const char* name) {
      auto v = names::itemTexts(items, name);
      return v.empty() ? std::string() : v[0];
    };
    if (!names::namesMatch(first("Source"), self) || first("Destination").empty()) return;
    auto tasks = names::itemTexts(items, "Tasks");
    if (std::none_of(tasks.begin(), tasks.end(),
                     [](const std::string& t) { return equalFolded(t, "Replication"); }))
      return;
    std::string enabled = first("Enabled");
    if (enabled != "1" && !equalFolded(enabled, "ENABLED")) return;
    Connection c;
    c.destination = first("Destination");
    // A missing or unreadable number gives 0, and a negative one is raised to 0.
    c.intervalMinutes = std::max(0.0, std::strtod(first("RepInterval").c_str(), nullptr));
    for (auto& f : names::itemTexts(items, "Filenames"))
      if (!f.empty()) c.files.push_back(f);
    long type = std::strtol(first("Reptype").c_str(), nullptr, 10);
    // Type 2 only pushes and type 3 only pulls. Others, a missing type included, give flags 0,
    // which replicateDatabase takes as both directions.
    c.flags = type == 2 ? QREPLICATE_PUSH : type == 3 ? QREPLICATE_PULL : 0;
    out.push_back(std::move(c));
  });
  return out;
}

std::vector<std::string> clusterMates() {
  struct Server {
    std::string name, cluster;
  };
  std::vector<Server> servers;
  forEachDocument("Server", [&](const std::vector<store::Item>& items) {
    auto n = names::itemTexts(items, "ServerName");
    auto c = names::itemTexts(items, "ClusterName");
    if (!n.empty() && !n[0].empty()) servers.push_back({n[0], c.empty() ? std::string() : c[0]});
  });
  std::string self = rt::identity(), cluster;
  // A second pass, because this server's own cluster is known only after all server documents have
  // been read.
  for (const auto& sv : servers)
    if (names::namesMatch(sv.name, self)) cluster = sv.cluster;
  std::vector<std::string> out;
  // Without this return a server outside any cluster would match all others whose cluster name is
  // empty too.
  if (cluster.empty()) return out;
  for (const auto& sv : servers)
    if (equalFolded(sv.cluster, cluster) && !names::namesMatch(sv.name, self))
      out.push_back(names::canonicalize(sv.name));
  return out;
}

// Pushes each database that changed since its last successful push to each cluster mate. `pushed`
// belongs to the caller and has to survive between passes; with an empty map everything is pushed
// once.
void clusterPass(std::map<std::string, int64_t>& pushed) {
  for (const auto& mate : clusterMates()) {
    store::RemoteServer remote;
    if (store::resolveRemoteServer(mate, remote) || remote.name.empty()) continue;
    const std::string& canonical = remote.name;
    ReplicaIndex index;
    for (const auto& db : localReplicas(canonical, index)) {
      // Read before the push. If the file changes while the push runs, the remembered value is
      // already old and the next pass pushes again.
      int64_t change = lastChange(fs::path(rt::dataDirectory()) / db);
      // The newline keeps server and path apart, so "A" with "B/x.qsf" cannot run into another
      // pair.
      std::string key = canonical + "\n" + db;
      auto it = pushed.find(key);
      if (it != pushed.end() && it->second == change) continue;
      DbOutcome o;
      // Only success is remembered; a database that failed is tried again on the next pass.
      if (replicateDatabase(canonical, db, QREPLICATE_PUSH | QREPLICATE_NOLOG | kCluster, index, o) == 0)
        pushed[key] = change;
    }
  }
}

}  // namespace quillo::repl

using namespace quillo;

extern "C" {

QUILLO_API QSTATUS qcDbReplicate(const char* server, const char* localPath, uint16_t flags,
                                 QREPLSTATS* stats) {
  if (stats) *stats = QREPLSTATS{};
  if (!server || !*server || !localPath || !*localPath) return QERR_BAD_ARG;
  std::vector<repl::DbOutcome> outcomes;
  QSTATUS st = repl::replicateWith(server, {localPath}, flags, &outcomes);
  // One path was given, so there is at most one outcome. Its counters are handed over on failure
  // too and show what was written before it.
  if (stats && !outcomes.empty()) *stats = outcomes[0].stats;
  return st;
}

// Status 0 with both strings empty means that the name stands for this server itself.
QUILLO_API QSTATUS qcServerDataDirectory(const char* server, char* nameOut, char* dirOut) {
  if (!server || !nameOut || !dirOut) return QERR_BAD_ARG;
  *nameOut = *dirOut = 0;
  store::RemoteServer remote;
  if (QSTATUS st = store::resolveRemoteServer(server, remote)) return st;
  if (remote.name.empty()) return 0;
  // the directory as that server says it: a path of its machine, never opened here
  std::string dir, books;
  if (QSTATUS st = store::remoteServerInfo(remote.name, dir, books)) return st;
  // `>=` leaves room for the terminator that the copies below include. Both lengths are checked
  // first, so the caller never gets one string without the other.
  if (remote.name.size() >= QMAXPATH_OUT || dir.size() >= QMAXPATH_OUT) return QERR_BAD_ARG;
  std::memcpy(nameOut, remote.name.c_str(), remote.name.size() + 1);
  std::memcpy(dirOut, dir.c_str(), dir.size() + 1);
  return 0;
}

// The path is cleared before anything can fail, so the caller finds an empty string after every
// error.
QUILLO_API QSTATUS qcReplicaFind(const char* server, const TIMEDATE* replicaId, char* pathOut) {
  if (pathOut) *pathOut = 0;
  if (!replicaId || !pathOut) return QERR_BAD_ARG;
  if (server && *server) {
    store::RemoteServer remote;
    if (QSTATUS st = store::resolveRemoteServer(server, remote)) return st;
    // another server looks among its own files
    if (!remote.name.empty()) {
      std::vector<std::string> res;
      std::string id = store::wire::escape(std::string_view(reinterpret_cast<const char*>(replicaId), 8));
      // "no such replica" reads as it does locally
      if (QSTATUS st = store::remoteCall(remote.name, net::Verb::DbReplica, {id}, res))
        return st == (QSTS_REMOTE | QERR_NOEXIST) ? QERR_NOEXIST : st;
      // The path must be present and fit the caller's buffer with its terminator before it is
      // copied.
      if (res.empty() || res[0].empty() || res[0].size() >= QMAXPATH_OUT) return QSTS_REMOTE | QERR_BAD_REPLY;
      std::memcpy(pathOut, res[0].c_str(), res[0].size() + 1);
      return 0;
    }
  }
  std::string datadir = rt::dataDirectory();
  // Built to include replicas marked never to replicate: this call only answers where a replica
  // is. The replicator sorts them out itself in findOn.
  repl::ReplicaIndex index(true);
  std::string rel = index.find(datadir, *replicaId);
  if (rel.empty() || rel.size() >= QMAXPATH_OUT) return QERR_NOEXIST;
  std::memcpy(pathOut, rel.c_str(), rel.size() + 1);
  return 0;
}
}
