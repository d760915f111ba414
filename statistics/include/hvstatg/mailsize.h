// The mail size statistics: the largest, mean and count of the messages sent (sent-mail records) and
// received (received-mail records, one per recipient) over all users (type 4), per sender and recipient
// (type 19), and of the messages the router transfers, per destination server (type 20). Each stream
// publishes <prefix>.Max, <prefix>.Avg and <prefix>.Count while its largest message of the period is above
// the size threshold, and deletes them otherwise.
#pragma once
#include <cstdint>
#include <string>

#include "hvstatg/export.h"
#include "hvstatg/mailcollector.h"
#include "hvstatg/statistic.h"

// Largest, mean and count of one stream of messages, each held three times (index 0 current, 1 database,
// 2 publish). The mean is kept as a running mean beside the count, never as a sum of sizes.
struct HVSTATG_API MailSizeStats {
  double largest[3] = {0, 0, 0};
  double mean[3] = {0, 0, 0};
  std::uint64_t count[3] = {0, 0, 0};
  // One message of `size` bytes into the current total.
  void Account(double size);
  // The current total into the database and publish totals (the means weighted by their counts), then
  // cleared.
  void Fold();
  // One total (1 database, 2 publish) back to nothing.
  void Clear(int slot);
};

// What the three collectors share: a record counts while the collector runs, its hook id is the
// statistic's and a user qualifier accepts its name; a stream is published, written and deleted under its
// prefix.
class HVSTATG_API CCollectorMailSizeBase : public CCollectorMail {
 public:
  CCollectorMailSizeBase(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                         CQualifierContainer* qualifiers, std::string name,
                         const std::vector<std::string>& subStats, unsigned writeDb);
  int IsInterested(CSpoolRec* record) override;

 protected:
  // The name the user qualifiers test: the sender of a sent-mail record, else the recipient.
  virtual const std::string& NameOf(const CSpoolRec& record) const;
  // Publishes the stream's three values while its largest message is above the size threshold (taken as a
  // signed number), else deletes them; its publish total is cleared.
  void PublishStream(const std::string& prefix, MailSizeStats& stats);
  // Writes the three database totals and clears them, also after a failed write; false when one failed.
  bool WriteStream(const std::string& prefix, MailSizeStats& stats, TIMEDATE when, OQDatabase& database);
  void DeleteStream(const std::string& prefix);

 private:
  std::string m_max, m_avg, m_count;  // ".Max", ".Avg", ".Count"
};

// Over all users: the prefixes "Sent" and "Recv".
class HVSTATG_API CCollectorMailSize : public CCollectorMailSizeBase {
 public:
  CCollectorMailSize(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                     CQualifierContainer* qualifiers, std::string name,
                     const std::vector<std::string>& subStats, unsigned writeDb);
  // Deletes the six statistics.
  ~CCollectorMailSize() override;
  // A sent-mail record counts as sent, any other as received.
  int ProcessSpoolEntry(CSpoolRec* record) override;
  // Deregisters, then deletes the six statistics.
  void Stop() override;
  int Publish() override;
  // 0 every sample written, 1 one failed; the database totals are cleared either way.
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  int Update() override;
  const MailSizeStats& Sent() const { return m_sent; }
  const MailSizeStats& Received() const { return m_received; }

 protected:
  const char* Unit() const override { return "CollectorMailSize"; }

 private:
  MailSizeStats m_sent, m_received;
  std::string m_sentPrefix, m_recvPrefix;
};

// The report collectors: one stream per key, in byte order of the keys, until Stop.
class HVSTATG_API CCollectorMailSizeTable : public CCollectorMailSizeBase {
 public:
  using CCollectorMailSizeBase::CCollectorMailSizeBase;
  int ProcessSpoolEntry(CSpoolRec* record) override;
  // Deregisters, deletes the three statistics of every key and forgets the keys.
  void Stop() override;
  int Publish() override;
  // 0 every sample written, 1 one failed; the database totals are cleared either way.
  int WakeupDb(TIMEDATE when, OQDatabase& database) override;
  int Update() override;
  // The stream of a key, null when it was never counted.
  const MailSizeStats* Stream(const std::string& key) const { return m_table.Find(key); }
  std::size_t KeyCount() const { return m_table.size(); }

 protected:
  // The record's key into `key`, which keeps its capacity from record to record.
  virtual void KeyOf(const CSpoolRec& record, std::string& key) const = 0;
  // The message size the record counts.
  virtual std::uint32_t SizeOf(const CSpoolRec& record) const;
  // After a record was counted under its key.
  virtual void Accounted(const std::string&, std::uint32_t) {}

 private:
  MailTable<MailSizeStats> m_table;
  std::string m_key;
};

// Per user: "Sent.<sender>" for sent-mail records, "Received.<recipient>" for the others.
class HVSTATG_API CCollectorMailSizeUserRpt : public CCollectorMailSizeTable {
 public:
  using CCollectorMailSizeTable::CCollectorMailSizeTable;

 protected:
  const char* Unit() const override { return "CollectorMailSizeUserRpt"; }
  void KeyOf(const CSpoolRec& record, std::string& key) const override;
};

// Per destination server of the router's transfers: "Outgoing.<server>"; the user qualifiers select the
// servers.
class HVSTATG_API CCollectorMailSizeRpt : public CCollectorMailSizeTable {
 public:
  CCollectorMailSizeRpt(OQQuilloSession& session, CStatistic* statistic, unsigned interval,
                        CQualifierContainer* qualifiers, std::string name,
                        const std::vector<std::string>& subStats, unsigned writeDb);

 protected:
  const char* Unit() const override { return "CollectorMailSizeRpt"; }
  const std::string& NameOf(const CSpoolRec& record) const override;
  void KeyOf(const CSpoolRec& record, std::string& key) const override;
  std::uint32_t SizeOf(const CSpoolRec& record) const override;
  // 22072 at the debug level.
  void Accounted(const std::string& key, std::uint32_t size) override;

 private:
  std::string m_outgoing;
};

// The three statistics build a new collector on every call, without sub-statistics, and keep kind 0.
class HVSTATG_API CStatMailSize : public CStatisticOf<CStatMailSize, CCollectorMailSize, false> {
 public:
  static constexpr const char* kUnit = "StatMailSize";
  using CStatisticOf::CStatisticOf;
};
class HVSTATG_API CStatMailSizeUserRpt
    : public CStatisticOf<CStatMailSizeUserRpt, CCollectorMailSizeUserRpt, false> {
 public:
  static constexpr const char* kUnit = "StatMailSizeUserRpt";
  using CStatisticOf::CStatisticOf;
};
class HVSTATG_API CStatMailSizeRpt : public CStatisticOf<CStatMailSizeRpt, CCollectorMailSizeRpt, false> {
 public:
  static constexpr const char* kUnit = "StatMailSizeRpt";
  using CStatisticOf::CStatisticOf;
};
