// dbserve_repl: the database verbs of the replicator's transfers and of a design refresh's template lookup.
// A partner reads the versions and notes it needs (reader), writes replica copies in batches that commit
// whole (author; design notes designer) and its own entry of the file's history (reader: the history is
// bookkeeping of a replication, kept also where documents were refused).
#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <quillo/qstatus.h>

#include <charconv>
#include <cstring>
#include <filesystem>

#include "repl/replicate.h"
#include "runtime/runtime.h"
#include "serve/served.h"
#include "store/remote_db.h"
#include "store/store.h"
#include "store/wire.h"

namespace fs = std::filesystem;

namespace quillo::serve {

namespace {

namespace wire = store::wire;
using store::Stmt;

constexpr size_t kBatchBytes = 1u << 20;  // a listing's batch
constexpr size_t kReplyBytes = 4u << 20;  // the notes one fetch reply carries (escaped, at most twice that)

}  // namespace

std::vector<std::string> replChanged(Served& s, const std::vector<std::string>& a) {
  int64_t since = INT64_MIN;
  if (a.size() < 2) return fail(QERR_BAD_ARG);
  if (!a[1].empty()) {
    auto [p, ec] = std::from_chars(a[1].data(), a[1].data() + a[1].size(), since);
    if (ec != std::errc() || p != a[1].data() + a[1].size()) return fail(QERR_BAD_ARG);
  }
  store::Database& db = s.db();
  std::deque<std::string> batches{std::string()};
  QSTATUS st = repl::changedVersions(db, since, [&](const store::remote::ReplVersion& v) {
    if (batches.back().size() >= kBatchBytes) batches.emplace_back();
    wire::Writer w;
    store::remote::putVersion(w, v);
    batches.back() += w.str();
  });
  if (st) return fail(st);
  std::string first = std::move(batches.front());
  batches.pop_front();
  return {"0", "", wire::escape(first), keepBatches(std::move(batches), s.identity())};
}

std::vector<std::string> replVersions(Served& s, const std::vector<std::string>& a) {
  auto raw = a.size() > 1 ? wire::unescape(a[1]) : std::nullopt;
  if (!raw || raw->size() % sizeof(QUNID)) return fail(QERR_BAD_ARG);
  store::Database& db = s.db();
  store::ReadTx rtx(db);
  wire::Writer w;
  for (size_t at = 0; at < raw->size(); at += sizeof(QUNID)) {
    QUNID unid;
    std::memcpy(&unid, raw->data() + at, sizeof unid);
    std::optional<store::remote::ReplVersion> v;
    if (QSTATUS st = repl::versionRow(db, unid, v)) return fail(st);
    w.u8(v ? 1 : 0);
    if (v) store::remote::putVersion(w, *v);
  }
  return {"0", wire::escape(w.str())};
}

std::vector<std::string> replFetch(Served& s, const std::vector<std::string>& a) {
  auto raw = a.size() > 1 ? wire::unescape(a[1]) : std::nullopt;
  if (!raw || raw->empty() || raw->size() % 4) return fail(QERR_BAD_ARG);
  store::Database& db = s.db();
  wire::Reader r(*raw);
  wire::Writer w;
  // a prefix of the ids, as many notes as the reply holds (at least one)
  while (!r.atEnd() && (w.str().empty() || w.str().size() < kReplyBytes)) {
    QNOTEID id = r.u32();
    store::CopySource src;
    QSTATUS st = store::readCopySource(db, id, src);
    w.u32(id);
    w.u32(flag(st));
    if (st) continue;
    w.u64(repl::noteBytes(db, id));
    store::remote::putSource(w, src);
  }
  return {"0", wire::escape(w.str())};
}

std::vector<std::string> replWrite(Served& s, const std::vector<std::string>& a) {
  auto raw = a.size() > 1 ? wire::unescape(a[1]) : std::nullopt;
  if (!raw) return fail(QERR_BAD_ARG);
  wire::Reader r(*raw);
  uint32_t count = r.u32();
  // every note takes more than 64 bytes: a count beyond what is left is a bad request
  if (!r.ok() || count > raw->size() / 64) return fail(QERR_BAD_ARG);
  std::vector<std::pair<bool, store::CopySource>> notes(count);
  for (auto& [force, src] : notes) {
    force = r.u8() != 0;
    if (!store::remote::getSource(r, src)) return fail(QERR_BAD_ARG);
  }
  if (!r.atEnd()) return fail(QERR_BAD_ARG);
  bool designer = s.level() >= ACL_LEVEL_DESIGNER;
  store::Database& db = s.db();
  // the batch commits whole: each copy is a savepoint inside this transaction
  store::WriteTx tx(db);
  if (tx.status()) return fail(tx.status());
  wire::Writer w;
  for (const auto& [force, src] : notes) {
    QSTATUS st = 0;
    if (designClass(src.row.cls) && !designer)
      st = QERR_NOT_AUTHORIZED;
    else
      st = store::replicaWrite(src, db, force, nullptr);
    if (st && st != QERR_NOTE_EXISTS && st != QERR_NOT_AUTHORIZED) return fail(st);
    w.u32(flag(st));
  }
  if (QSTATUS st = tx.commit()) return fail(st);
  return {"0", wire::escape(w.str())};
}

std::vector<std::string> replHistorySet(Served& s, const std::vector<std::string>& a) {
  uint64_t direction = 0;
  bool bad = false;
  auto time = timeArg(a, 2, bad);
  if (!number(a, 1, direction) || direction > 0xFFFF || !time || bad || a.size() < 4)
    return fail(QERR_BAD_ARG);
  // the entry is the caller's own: the partner named is the identity the connection authenticated
  return {std::to_string(
      flag(repl::writeHistory(s.db(), s.identity(), static_cast<int>(direction), *time, a[3])))};
}

std::vector<std::string> templateFind(const std::string& identity, const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return fail(QERR_BAD_ARG);
  std::string dir = rt::dataDirectory();
  for (const std::string& rel : repl::templateFiles(dir)) {
    std::shared_ptr<store::Database> db;
    if (store::openDatabase((fs::path(dir) / rel).string(), 0, identity, db)) continue;
    Served t(identity, std::move(db));
    // a template the caller may not open is not offered to it
    if (t.level() < ACL_LEVEL_DEPOSITOR) continue;
    char info[QDBINFO_SIZE] = {}, offered[QDBINFO_SIZE] = {};
    if (QSFDbInfoGet(t.handle(), info)) continue;
    QSFDbInfoParse(info, QDBINFO_TEMPLATE, offered, sizeof offered);
    if (offered[0] && equalFolded(offered, args[0])) return {"0", rel};
  }
  return fail(QERR_DESIGN_NOT_FOUND);
}

}  // namespace quillo::serve
