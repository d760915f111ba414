// The replication check's native methods for the Java client class RepCk.RepCheck: one groupware session for
// the Java process, server availability, the databases of a server with their replica ids, the notes of a
// replica and a title for each of a list of notes. Every working call opens a thread session of its own.
// The methods act with this process's identity, so the client must run on the server under its account.
#include <jni.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hvnrt/RepCheck.h"
#include "hvnrt/hvtext.h"
#include "hvrt/JNI.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

#define HV_JAVA_GUARD_END HV_GUARD_END_AS("RepCheck.cpp")
#define HV_JAVA_LOG_EXCEPTION() ExceptionLogger(__LINE__, "RepCheck.cpp", __TIMESTAMP__)
// The end of a native method: an exception must not reach the Java virtual machine (it would end the
// process), so it is recorded and the call fails with the given result.
#define HV_JNI_END(failed)   \
  }                          \
  catch (...) {              \
    HV_JAVA_LOG_EXCEPTION(); \
    return failed;           \
  }

namespace {
using hvnrt_text::nativeOf;
using hvnrt_text::platformOf;
using hvnrt_text::statusText;
using hvnrt_text::throwOnFailure;

constexpr char kField = '\x1D';
constexpr char kRecord = '\x1C';
constexpr jbyte kNotInitialised = static_cast<jbyte>(0xFD);
// The thread session could not be opened: the error fields tell why.
constexpr jbyte kNoSession = static_cast<jbyte>(0xFE);
constexpr WORD kDatabasesWithSubdirectories = 5;
constexpr DWORD kOpenOptions = 4;
constexpr std::int32_t kCancelled = -2;
constexpr std::int32_t kUnknownFailure = -1;
constexpr const char* kUnknownListError = "An unknow error was caught in GetReplicaIds.";
constexpr const char* kNotInitialisedText = "Quillo has not been initalized.";
constexpr const char* kServerFailure = "Could not convert server name";
constexpr const char* kDatabaseFailure = "Could not convert database name";

// The process's session, its initialised mark (never cleared) and the thread that initialised it.
OQQuilloSession g_session;
std::atomic<int> g_initialised{0};
std::thread::id g_initThread;
std::mutex g_initLock;

struct Fields {
  JNI java;
  Fields(JNIEnv* env, jobject object) : java(env, object) {}
  void fail(std::int32_t error, const std::string& message) {
    java.SetJavaIntField("error", error);
    java.SetJavaStringField("errorMessage", message.c_str());
  }
  void reset() { fail(0, ""); }
};

// A Java string in the native set; false when it cannot be converted (null included).
bool nativeString(JNI& java, jstring s, std::string& out) {
  char* text = nullptr;
  if (!s || !java.JavaToCStringEx(s, &text) || !text) return false;
  out = text;
  std::free(text);
  return true;
}

// The Java arguments in the native set; the first that cannot be converted fails the call with its text.
struct Argument {
  jstring value;
  std::string* out;
  const char* failure;
};
bool convert(Fields& f, std::initializer_list<Argument> arguments) {
  for (const Argument& a : arguments)
    if (!nativeString(f.java, a.value, *a.out)) {
      f.fail(-1, a.failure);
      return false;
    }
  return true;
}

std::string staticText(JNI& java, const char* name) {
  char* text = java.GetJavaStringField(name, true);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

jstring javaText(JNI& java, const std::string& text) {
  return java.CToJavaString(text.c_str());
}

// The calling thread's session on the process's one; closed when the call ends, a failure there ignored.
class ThreadSession {
 public:
  // 0, or the platform status that kept the session from opening.
  OQSTATUS open() {
    try {
      const OQSTATUS st = session_.InitThread();
      open_ = st == 0;
      return st;
    } catch (OQSTATUS st) {
      return st;
    }
  }
  ~ThreadSession() {
    if (!open_) return;
    try {
      session_.TermThread();
    } catch (...) {
    }
  }
  OQQuilloSession& get() { return session_; }

 private:
  OQQuilloSession session_;
  bool open_ = false;
};

// The initialised mark, then the calling thread's session; a failure is told in the error fields.
bool ready(Fields& f, ThreadSession& session) {
  if (!g_initialised.load()) {
    f.fail(-1, kNotInitialisedText);
    return false;
  }
  if (const OQSTATUS st = session.open()) {
    f.fail(static_cast<std::int32_t>(st), statusText(st));
    return false;
  }
  return true;
}

const char* noteTypeName(DWORD type) {
  static const std::pair<DWORD, const char*> kNames[] = {
      {0x1, "Document"},
      {0x2, "Help About"},
      {0x10, "Database Icon"},
      {0x20, "Design Collection"},
      {0x40, "ACL Note"},
      {0x80, "Help Index"},
      {0x100, "Help Using"},
      {0x400, "Field"},
      {0x800, "Replication Formula"},
      {0x1000, "Private"},
      {0x8000, "Notify Deletion"},
      {0x10004, "Form"},
      {0x18004, "Default Form"},
      {0x20004, "Subform"},
      {0x30004, "Page"},
      {0x40004, "Frame Set"},
      {0x70004, "Shared Actions"},
      {0x80200, "Agent Data"},
      {0x81200, "Private Agent"},
      {0x90200, "Script Library"},
      {0xA0200, "Database Script"},
      {0xB1200, "Private Agent Data"},
      {0xC0200, "Query Object"},
      {0xD0200, "Outline"},
      {0xE0008, "View Folder"},
      {0xE1008, "Private View Folder"},
      {0xE8008, "Default View Folder"},
      {0xF0008, "Navigator"},
  };
  for (const auto& [value, name] : kNames)
    if (value == type) return name;
  return "Unknown Note Type";
}

// Runs the work of a long call: a platform status that ends it is told in the error fields and returned, any
// other exception is recorded and gives kUnknownFailure.
template <class Work>
std::int32_t reported(Fields& f, Work&& work) {
  try {
    return work();
  } catch (OQSTATUS status) {
    f.fail(static_cast<std::int32_t>(status), statusText(status));
    return static_cast<std::int32_t>(status);
  } catch (...) {
    HV_JAVA_LOG_EXCEPTION();
    f.fail(kUnknownFailure, kUnknownListError);
    return kUnknownFailure;
  }
}

// The databases of a server with their titles and replica ids as one text of records; 0, kCancelled, the
// platform status of the listing or kUnknownFailure.
std::int32_t GetReplicaList(Fields& f, OQQuilloSession& session, const std::string& server, std::string& out,
                            bool keepMail) {
  HV_GUARD_BEGIN
  return reported(f, [&]() -> std::int32_t {
    OQDatabaseArray all;
    throwOnFailure(session.GetDatabases(all, platformOf(server), "", kDatabasesWithSubdirectories));
    std::vector<DWORD> kept;
    for (DWORD i = 0; i < all.GetCount(); ++i) {
      try {
        OQString path;
        throwOnFailure(all[i].GetFilepath(path));
        // Paths hand out "/" between directories: the mail directory is "mail/".
        if (keepMail || nativeOf(path).find("mail/") == std::string::npos) kept.push_back(i);
      } catch (OQSTATUS) {
      }
    }
    f.java.SetJavaIntField("maxCount", static_cast<std::int32_t>(kept.size()));
    f.java.SetJavaIntField("currentCount", 0);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      f.java.SetJavaIntField("currentCount", static_cast<std::int32_t>(i + 1));
      if (f.java.GetJavaBooleanField("shouldCancel", true)) return kCancelled;
      OQDatabase& db = all[kept[i]];
      try {
        OQString path, title;
        TIMEDATE replicaId{};
        throwOnFailure(db.GetFilepath(path));
        throwOnFailure(db.Open(kOpenOptions, ""));
        throwOnFailure(db.GetTitle(title));
        throwOnFailure(db.GetReplicaID(replicaId));
        db.Close();
        const std::string file = nativeOf(path);
        std::string record = file + kField + nativeOf(title);
        if (!file.empty()) record += " (" + file + ")";
        char id[24];
        std::snprintf(id, sizeof id, "%08X:%08X", replicaId.hi, replicaId.lo);
        out += record + kField + id + kRecord;
      } catch (OQSTATUS) {
        try {
          db.Close();
        } catch (OQSTATUS) {
        }
      }
    }
    return 0;
  });
  HV_JAVA_GUARD_END
}

// The information text of one note: a document's window title, else the note's name or its type.
std::string noteInformation(OQDatabase& db, QNOTEID id) {
  std::string info;
  try {
    OQNote note;
    throwOnFailure(db.GetNote(id, note));
    const DWORD type = note.GetNoteType();
    if (type == QNOTE_CLASS_DOCUMENT) {
      OQDocument doc;
      throwOnFailure(db.GetDocument(id, doc));
      throwOnFailure(doc.Open(0));
      OQForm form;
      try {
        throwOnFailure(doc.GetFormNote(form));
      } catch (OQSTATUS) {
        info = "(No form: SampleForm)";
        throw;
      }
      try {
        throwOnFailure(form.Open(0));
      } catch (OQSTATUS) {
        info = "Untitled (Could not open form)";
        throw;
      }
      OQFormula title;
      try {
        throwOnFailure(form.GetWindowTitleFormula(title));
      } catch (OQSTATUS) {
        info = "Untitled (Stored form)";
        throw;
      }
      OQItem value;
      throwOnFailure(title.Evaluate(&doc, value));
      OQString first;
      throwOnFailure(value.GetFirstText(first));
      info = nativeOf(first);
      doc.Close();
    } else {
      try {
        throwOnFailure(note.Open(0));
        OQString name;
        throwOnFailure(note.GetName(name));
        info = nativeOf(name);
      } catch (OQSTATUS) {
        info = std::string("<? ") + noteTypeName(type) + ">";
        throw;
      }
      if (info.empty()) info = std::string("<") + noteTypeName(type) + ">";
      note.Close();
    }
  } catch (OQSTATUS status) {
    const std::string text = statusText(status);
    info = info.empty() ? "Title Retrieval Error: " + text : info + " Error: " + text;
  }
  return info;
}

// An information text per id; 0, kCancelled, the platform status of opening the database or
// kUnknownFailure.
std::int32_t GetNoteInfos(Fields& f, OQQuilloSession& session, const std::string& server,
                          const std::string& path, const std::vector<std::string>& ids,
                          std::vector<std::string>& infos) {
  HV_GUARD_BEGIN
  return reported(f, [&]() -> std::int32_t {
    f.java.SetJavaIntField("currentCount", 0);
    OQDatabase db;
    throwOnFailure(session.GetDatabase(db, platformOf(path), platformOf(server)));
    throwOnFailure(db.Open());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // An id that does not start with a decimal number names note 0, which no database holds.
      const auto id = static_cast<QNOTEID>(std::strtoul(ids[i].c_str(), nullptr, 10));
      infos.push_back(noteInformation(db, id));
      f.java.SetJavaIntField("currentCount", static_cast<std::int32_t>(i + 1));
      if (f.java.GetJavaBooleanField("shouldCancel", true)) return kCancelled;
    }
    db.Close();
    return 0;
  });
  HV_JAVA_GUARD_END
}
}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_RepCk_RepCheck_init(JNIEnv* env, jobject object) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> lock(g_initLock);
  if (g_initialised.load()) return 1;
  Fields f(env, object);
  try {
    OQSetThrowAllErrorsGlobal(1);
    g_initThread = std::this_thread::get_id();
    throwOnFailure(g_session.Initialize(801, 0, nullptr, 1, nullptr));
    g_initialised.store(1);
    return 1;
  } catch (OQSTATUS status) {
    f.fail(static_cast<std::int32_t>(status), "Could not init quillo: " + statusText(status));
    return 0;
  } catch (...) {
    f.fail(-1, "Unknown error caught in init quillo.");
    std::fputs("Unknown error caught in init quillo.\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  HV_JNI_END(0)
}

extern "C" JNIEXPORT void JNICALL Java_RepCk_RepCheck_term(JNIEnv*, jobject) {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> lock(g_initLock);
  if (!g_initialised.load() || std::this_thread::get_id() != g_initThread) return;
  try {
    g_session.Term(0);
  } catch (OQSTATUS) {
  }
  HV_JNI_END()
}

extern "C" JNIEXPORT jbyte JNICALL Java_RepCk_RepCheck_isServerAvailable(JNIEnv* env, jobject object,
                                                                         jstring serverName) {
  HV_GUARD_BEGIN
  Fields f(env, object);
  std::string server;
  if (!nativeString(f.java, serverName, server)) return 0;
  if (!g_initialised.load()) return kNotInitialised;
  ThreadSession session;
  if (const OQSTATUS st = session.open()) {
    f.fail(static_cast<std::int32_t>(st), statusText(st));
    return kNoSession;
  }
  try {
    BOOL available = 0;
    throwOnFailure(session.get().IsServerAvailable(platformOf(server), available));
    return available ? 1 : 0;
  } catch (OQSTATUS status) {
    f.java.SetJavaIntField("error", static_cast<std::int32_t>(status));
    return 0;
  }
  HV_JNI_END(0)
}

extern "C" JNIEXPORT jstring JNICALL Java_RepCk_RepCheck_getReplicaIds(JNIEnv* env, jobject object,
                                                                       jstring serverName) {
  HV_GUARD_BEGIN
  Fields f(env, object);
  std::string server;
  if (!convert(f, {{serverName, &server, "Unable to retrieve server name."}})) return nullptr;
  ThreadSession session;
  if (!ready(f, session)) return nullptr;
  std::string text;
  const bool keepMail = f.java.GetJavaBooleanField("includeMailFiles", true) != 0;
  if (GetReplicaList(f, session.get(), server, text, keepMail) != 0) return nullptr;
  return javaText(f.java, text);
  HV_JNI_END(nullptr)
}

extern "C" JNIEXPORT jstring JNICALL Java_RepCk_RepCheck_getDocumentInfoList(JNIEnv* env, jobject object,
                                                                             jstring serverName,
                                                                             jstring databasePath) {
  HV_GUARD_BEGIN
  Fields f(env, object);
  f.reset();
  std::string server, database;
  if (!convert(f, {{serverName, &server, kServerFailure}, {databasePath, &database, kDatabaseFailure}}))
    return nullptr;
  const std::string source = staticText(f.java, "source");
  const std::string destination = staticText(f.java, "destination");
  ThreadSession session;
  if (!ready(f, session)) return nullptr;
  const bool byFormula = f.java.GetJavaBooleanField("useReplicationFormula", true) != 0;
  int stop = 0;
  std::string text;
  hvRepIntList unused;
  CollectDocumentInfo(&f.java, session.get(), server, source, destination, database, text, unused,
                      byFormula ? 1 : 0, &stop, HV_CHECK_CLASS_DOCUMENTS);
  return javaText(f.java, text);
  HV_JNI_END(nullptr)
}

extern "C" JNIEXPORT jstring JNICALL Java_RepCk_RepCheck_getExtendedDocumentInfo(JNIEnv* env, jobject object,
                                                                                 jstring serverName,
                                                                                 jstring databasePath,
                                                                                 jstring noteIds) {
  HV_GUARD_BEGIN
  Fields f(env, object);
  f.reset();
  std::string server, database, ids;
  if (!convert(f, {{serverName, &server, kServerFailure},
                   {databasePath, &database, kDatabaseFailure},
                   {noteIds, &ids, "Could not convert list on Note IDs"}}))
    return nullptr;
  ThreadSession session;
  if (!ready(f, session)) return nullptr;
  std::vector<std::string> pieces = os::text::split(ids, kField);
  if (pieces.back().empty()) pieces.pop_back();  // a separator at the very end adds no id
  f.java.SetJavaIntField("currentCount", 0);
  f.java.SetJavaIntField("maxCount", static_cast<std::int32_t>(pieces.size()));
  std::vector<std::string> infos;
  if (GetNoteInfos(f, session.get(), server, database, pieces, infos) != 0) return nullptr;
  std::string text;
  for (std::size_t i = 0; i < pieces.size() && i < infos.size(); ++i)
    text += pieces[i] + kField + infos[i] + kRecord;
  if (!text.empty()) text.pop_back();
  return javaText(f.java, text);
  HV_JNI_END(nullptr)
}
