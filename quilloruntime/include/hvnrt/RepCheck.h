// The replication check: whether a database can replicate with its replica on another server, and which
// documents of the two replicas differ. Shared by the monitor agent's replication triggers and the Java
// client's native methods.
#pragma once
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hvnrt/export.h"

struct trigger_info;
class JNI;

// Problem bits of a readiness check. Only the bits checkReplication sets are named; the agent also knows
// 0x1, 0x2, 0x8, 0x20, 0x2000, 0x4000 and 0x20000, which no check of this library reports.
enum : std::uint32_t {
  HV_REP_NO_CONNECTION = 0x4,
  HV_REP_SERVER_DOWN = 0x10,
  HV_REP_NOT_LISTED = 0x40,
  HV_REP_NO_REPLICA = 0x80,
  HV_REP_LOCAL_DISABLED = 0x100,
  HV_REP_LOCAL_NEVER = 0x200,
  HV_REP_REPLICA_DISABLED = 0x400,
  HV_REP_REPLICA_NEVER = 0x800,
  HV_REP_SCHEDULE_DISABLED = 0x1000,
  HV_REP_ACL_SOURCE = 0x8000,
  HV_REP_ACL_DESTINATION = 0x10000,
};

// Note classes of a collection by class mask (the trigger item CheckedDoc).
enum : std::uint32_t {
  HV_CHECK_CLASS_DOCUMENTS = 0x1,
  HV_CHECK_CLASS_DESIGN = 0x2,
  HV_CHECK_CLASS_ACL = 0x4,
  HV_CHECK_CLASS_AGENT = 0x8,
  HV_CHECK_CLASS_REPLFORMULA = 0x10,
  HV_CHECK_CLASS_ALL = 0x1F,
};

// Results of a collection, besides a platform status.
inline constexpr std::int32_t HV_COLLECT_FAILED = -1;   // an exception other than a platform status
inline constexpr std::int32_t HV_COLLECT_STOPPED = -2;  // the stop flag or the Java cancel ended it early

struct ReturnCode {
  std::uint32_t bits;    // the problem bits above
  std::uint32_t status;  // a platform status for the caller to explain; the readiness check leaves it 0
};

// One note of one replica.
struct hvRepIntStruct {
  std::string unid;  // "%08X:%08X:%08X:%08X": file part high, low, then note part high, low
  std::uint32_t sequence;
  TIMEDATE sequenceTime;
  std::uint32_t noteId;
};
typedef std::vector<hvRepIntStruct> hvRepIntList;

struct ChckReturnCode {
  std::uint32_t bits;
  std::uint32_t status;
  // Appended by compareDocs: the counts source-only, older, destination-only, newer, then the note ids of
  // each group in that order.
  std::vector<std::int32_t> values;
};

// What the agent hands each document-check thread; it owns the block until the thread has ended.
struct RepDocThreadParams {
  const char* database;         // relative to the data directory
  const char* localServer;      // this server's name
  const trigger_info* trigger;  // a Replication Integrity trigger; read only
  std::int32_t side;            // 1 the source (this server's copy), 0 the destination (the replica)
  hvRepIntList list;            // filled by the thread
  // The collection's result: 0 when the list holds the whole replica, else a platform status,
  // HV_COLLECT_FAILED or HV_COLLECT_STOPPED. A list that is not whole must not be compared.
  std::int32_t status;
};

// Whether database (relative to the data directory) on server1 (this server) is ready to replicate with its
// replica on server2; names in any form (compared abbreviated). A failing availability question throws its
// platform status.
HVNRT_API ReturnCode checkReplication(std::string server1, std::string server2, std::string database,
                                      OQQuilloSession& session);

// Collects one entry per note of a replica on serverToRead. useFormula nonzero: the notes that the
// selective replication formula of destination for documents from source selects (every note when the
// database has none); else the notes whose type falls under classMask. With a Java context (the native
// methods' field access) every note of the chosen set becomes a text record in textOut and progress and
// failures go to the Java fields. The stop flag, when not null, is read before each note. Returns 0,
// HV_COLLECT_STOPPED, HV_COLLECT_FAILED or the platform status that ended the run; what was collected
// before stays in listOut and textOut.
HVNRT_API std::int32_t CollectDocumentInfo(JNI* java, OQQuilloSession& session,
                                           const std::string& serverToRead, const std::string& source,
                                           const std::string& destination, const std::string& database,
                                           std::string& textOut, hvRepIntList& listOut,
                                           std::int32_t useFormula, const int* stopFlag,
                                           std::uint32_t classMask);

// The body of a document-check thread (HVCreateQuilloThread): fills the RepDocThreadParams block given as
// params and records the collection's result in its status. Always null.
HVNRT_API void* hvCheckRepDocThread(OQQuilloSession& session, void* params, const int& stopFlag);

// Compares the source and destination lists; true when the differences reach threshold, and then the
// counts and note ids are appended to result->values. The result is left alone otherwise.
HVNRT_API bool compareDocs(hvRepIntList source, hvRepIntList destination, std::int32_t threshold,
                           ChckReturnCode* result);

// Destroys a heap-allocated list of integers; null is ignored.
HVNRT_API void clear(std::vector<std::int32_t>* list);
