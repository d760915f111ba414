// The replication check's native methods called from Java: a real virtual machine loads hvnrt for the class
// RepCk.RepCheck, whose calls RepCk.RepCheckClient makes against two real servers.
#include <gtest/gtest.h>
#include <jni.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hvnrt/RepCheck.h"
#include "hvnrt/hvtime.h"
#include "os/text.h"
#include "testing/jvm.h"
#include "testing/sessionpair.h"

// The virtual machine keeps its own allocations for the life of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libjvm.so\nleak:libjli.so\nleak:libjava.so\n";
}

namespace {
using namespace hvtest;

JNIEnv* jvm() {
  static JNIEnv* env = [] {
    const char* lib = std::getenv("HALVERN_LIB");
    std::string cp = std::string("-Djava.class.path=") + HV_REPCK_CLASSPATH;
    // The virtual machine loads only absolute paths: the built library unless the suite's library
    // directory is given.
    std::string hvnrt =
        std::string("-Dhv.hvnrt=") + (lib ? std::string(lib) + "/libhvnrt.so" : HV_REPCK_HVNRT);
    return startJvm({cp, hvnrt});
  }();
  return env;
}

// One record of a result text: its fields.
using Record = std::vector<std::string>;

std::vector<Record> records(const std::string& text) {
  std::vector<Record> out;
  for (const std::string& r : os::text::split(text, '\x1C')) {
    if (r.empty()) continue;
    out.push_back(os::text::split(r, '\x1D'));
  }
  return out;
}

// What a client call left: its result and the object's fields.
struct Outcome {
  std::string result;
  int error = 0;
  std::string message;
  int maxCount = 0, currentCount = 0;
  bool isNull() const { return result == "null"; }
};

class JavaClientTest : public ReplicaPairTest {
 protected:
  JavaClientTest() : ReplicaPairTest("orders.qsf", "orders.qsf") {}

  void SetUp() override {
    ReplicaPairTest::SetUp();
    if (HasFatalFailure()) return;
    env_ = jvm();
    ASSERT_NE(env_, nullptr);
    client_ = env_->FindClass("RepCk/RepCheckClient");
    if (!client_) env_->ExceptionDescribe();
    ASSERT_NE(client_, nullptr);
    // The initialised mark is never cleared: what the calls answer before init is seen by the first case
    // of the process only, whichever it is.
    if (!beforeInit_) {
      clearFields();
      BeforeInit b;
      b.available = available("Beta/Test");
      b.replicas = replicas("Beta/Test");
      beforeInit_ = b;
    }
    // The client's options are the Java class's, kept across cases.
    options(false, false, false);
    ASSERT_TRUE(alpha().start());
    ASSERT_TRUE(beta().start());
  }

  jstring str(const std::string& s) { return env_->NewStringUTF(s.c_str()); }
  std::string text(jobject o) {
    if (!o) return "null";
    const char* c = env_->GetStringUTFChars(static_cast<jstring>(o), nullptr);
    std::string out(c);
    env_->ReleaseStringUTFChars(static_cast<jstring>(o), c);
    env_->DeleteLocalRef(o);
    return out;
  }
  void checkJava() {
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      ADD_FAILURE() << "Java exception";
    }
  }
  template <class... A>
  Outcome call(const char* method, const char* signature, A... args) {
    jmethodID m = env_->GetStaticMethodID(client_, method, signature);
    EXPECT_NE(m, nullptr) << method;
    std::string line = text(env_->CallStaticObjectMethod(client_, m, args...));
    checkJava();
    // result|error|errorMessage|maxCount|currentCount; the result itself may hold "|" only in messages
    Outcome o;
    std::vector<std::string> f = os::text::split(line, '|');
    if (f.size() < 5) {
      ADD_FAILURE() << method << ": " << line;
      return o;
    }
    o.currentCount = std::atoi(f.back().c_str());
    o.maxCount = std::atoi(f[f.size() - 2].c_str());
    o.message = f[f.size() - 3];
    o.error = std::atoi(f[f.size() - 4].c_str());
    for (std::size_t i = 0; i + 4 < f.size(); ++i) o.result += (i ? "|" : "") + f[i];
    return o;
  }
  void options(bool cancel, bool mail, bool formula, const char* source = nullptr,
               const char* destination = nullptr) {
    jmethodID m = env_->GetStaticMethodID(client_, "options", "(ZZZLjava/lang/String;Ljava/lang/String;)V");
    env_->CallStaticVoidMethod(client_, m, jboolean(cancel), jboolean(mail), jboolean(formula),
                               source ? str(source) : nullptr, destination ? str(destination) : nullptr);
    checkJava();
  }
  void clearFields() {
    env_->CallStaticVoidMethod(client_, env_->GetStaticMethodID(client_, "clearFields", "()V"));
    checkJava();
  }
  Outcome init() { return call("init", "()Ljava/lang/String;"); }
  void term() {
    env_->CallStaticVoidMethod(client_, env_->GetStaticMethodID(client_, "term", "()V"));
    checkJava();
  }
  Outcome available(const std::string& server) {
    return call("isServerAvailable", "(Ljava/lang/String;)Ljava/lang/String;", str(server));
  }
  Outcome replicas(const std::string& server) {
    return call("getReplicaIds", "(Ljava/lang/String;)Ljava/lang/String;", str(server));
  }
  Outcome documents(const std::string& server, const std::string& db) {
    return call("getDocumentInfoList", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
                str(server), str(db));
  }
  Outcome titles(const std::string& server, const std::string& db, const std::string& ids) {
    return call("getExtendedDocumentInfo",
                "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;", str(server),
                str(db), str(ids));
  }

  static std::string replicaText(const std::string& path) {
    TIMEDATE id{};
    withDb(path, [&](QDBHANDLE db) { ASSERT_EQ(qcDbIdRead(db, nullptr, &id), 0); });
    char t[24];
    std::snprintf(t, sizeof t, "%08X:%08X", id.hi, id.lo);
    return t;
  }
  static void title(const std::string& path, const char* t) {
    withDb(path, [&](QDBHANDLE db) {
      char info[QDBINFO_SIZE] = {};
      ASSERT_EQ(QSFDbInfoGet(db, info), 0);
      QSFDbInfoModify(info, QDBINFO_TITLE, t);
      ASSERT_EQ(QSFDbInfoSet(db, info), 0);
    });
  }

  struct BeforeInit {
    Outcome available, replicas;
  };
  static inline std::optional<BeforeInit> beforeInit_;
  JNIEnv* env_ = nullptr;
  jclass client_ = nullptr;
};

TEST_F(JavaClientTest, SessionAvailabilityAndReplicaLists) {
  for (const char* db : {"mail/jsmith.qsf", "apps/mail/archive.qsf", "apps/mailing.qsf"})
    ASSERT_EQ(QSFDbCreate((alphaData_ + "/" + db).c_str(), 0xFF01, 0), 0);
  title(local_, "Orders");
  title(remote_, "Orders on Beta");

  // Before init nothing works, and availability leaves the fields alone.
  ASSERT_TRUE(beforeInit_);
  Outcome o = beforeInit_->available;
  EXPECT_EQ(o.result, "253");
  EXPECT_EQ(o.error, 12345);
  EXPECT_EQ(o.message, "untouched");
  o = beforeInit_->replicas;
  EXPECT_TRUE(o.isNull());
  EXPECT_EQ(o.error, -1);
  EXPECT_EQ(o.message, "Quillo has not been initalized.");

  ASSERT_EQ(init().result, "1");
  EXPECT_EQ(init().result, "1") << "a second init succeeds at once";
  clearFields();
  EXPECT_EQ(available("Beta/Test").result, "1");
  o = available("CN=Nobody/O=Test");
  EXPECT_EQ(o.result, "0");
  EXPECT_EQ(o.error, 12345);

  // The other server's databases, each with its title, path and replica id.
  o = replicas("Beta/Test");
  ASSERT_FALSE(o.isNull()) << o.message;
  std::vector<Record> beta = records(o.result);
  ASSERT_EQ(beta.size(), 3u);
  EXPECT_EQ(o.result.back(), '\x1C');
  EXPECT_EQ(beta[2], (Record{"orders.qsf", "Orders on Beta (orders.qsf)", replicaText(local_)}));
  EXPECT_EQ(beta[0][0], "log.qsf");
  EXPECT_EQ(o.maxCount, 3);
  EXPECT_EQ(o.currentCount, 3);

  // Mail databases are left out wherever the mail directory lies, unless asked for.
  auto paths = [&](const Outcome& r) {
    std::set<std::string> out;
    for (const Record& rec : records(r.result)) out.insert(rec[0]);
    return out;
  };
  std::set<std::string> own = paths(replicas("Alpha/Test"));
  EXPECT_EQ(own.count("apps/mailing.qsf"), 1u);
  EXPECT_EQ(own.count("orders.qsf"), 1u);
  EXPECT_EQ(own.count("mail/jsmith.qsf"), 0u);
  EXPECT_EQ(own.count("apps/mail/archive.qsf"), 0u);
  options(false, true, false);
  std::set<std::string> all = paths(replicas("Alpha/Test"));
  EXPECT_EQ(all.count("mail/jsmith.qsf"), 1u);
  EXPECT_EQ(all.count("apps/mail/archive.qsf"), 1u);

  // A cancel ends the list at its first database.
  options(true, false, false);
  o = replicas("Beta/Test");
  EXPECT_TRUE(o.isNull());
  EXPECT_EQ(o.currentCount, 1);
  options(false, false, false);

  o = replicas("CN=Nobody/O=Test");
  EXPECT_TRUE(o.isNull());
  EXPECT_EQ(o.error & 0x3FFF, 2051);
  EXPECT_FALSE(o.message.empty());
  term();
}

TEST_F(JavaClientTest, DocumentListsAndTitles) {
  ASSERT_EQ(quillo::admin::ApplyDesign(local_, R"({"format": 1, "about": "About orders",
      "forms": [{"name": "Order", "windowTitle": "\"Order \" + Subject",
                 "items": [{"name": "Subject", "type": "text"}]}]})"),
            0);
  QNOTEID ordered = 0;
  ASSERT_EQ(quillo::admin::WriteDocument(local_, "Order",
                                         {{"Subject", quillo::admin::ItemValue::text("one")}}, &ordered),
            0);
  QNOTEID formless = addSubjectDoc(local_, "no form");
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, nullptr), 0);
  QNOTEID form = 0, about = 0;
  withDb(local_, [&](QDBHANDLE db) {
    ASSERT_EQ(QIFFindDesignNote(db, "Order", QNOTE_CLASS_FORM, &form), 0);
    ASSERT_EQ(qcDbSpecialNoteId(db, QNOTE_CLASS_INFO, &about), 0);
  });
  ASSERT_EQ(init().result, "1");

  // Every note of the replica, as the collector reads it.
  Outcome o = documents("Beta/Test", "orders.qsf");
  ASSERT_FALSE(o.isNull());
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.message, "");
  std::vector<Record> notes = records(o.result);
  // What the platform lists of Beta's copy, and the entries the agent's collection makes of its documents.
  OQQuilloSession session;
  ASSERT_EQ(session.Initialize(801, 0, nullptr, 0), 0u);
  OQDatabase copy;
  OQNoteArray all;
  ASSERT_EQ(session.GetDatabase(copy, "orders.qsf", "Beta/Test"), 0u);
  ASSERT_EQ(copy.Open(), 0u);
  ASSERT_EQ(copy.GetAllNotes(all), 0u);
  hvRepIntList docEntries;
  std::string unused;
  ASSERT_EQ(CollectDocumentInfo(nullptr, session, "Beta/Test", "", "", "orders.qsf", unused, docEntries, 0,
                                nullptr, HV_CHECK_CLASS_DOCUMENTS),
            0);
  ASSERT_EQ(notes.size(), all.GetCount());
  ASSERT_GE(notes.size(), 4u);
  std::map<std::string, std::string> documentUnids;
  for (const auto& d : docEntries) documentUnids[std::to_string(d.noteId)] = d.unid;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    ASSERT_EQ(notes[i].size(), 4u);
    QOID oid{};
    ASSERT_EQ(all[static_cast<DWORD>(i)].GetOriginatorID(oid), 0u);
    EXPECT_EQ(notes[i][1], std::to_string(all[static_cast<DWORD>(i)].GetNoteID()));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", oid.sequence);
    EXPECT_EQ(notes[i][2], hex);
    char unid[40];
    std::snprintf(unid, sizeof unid, "%08X:%08X:%08X:%08X", oid.unid.w[1], oid.unid.w[0], oid.unid.w[3],
                  oid.unid.w[2]);
    EXPECT_EQ(notes[i][0], unid);
    if (documentUnids.count(notes[i][1])) {
      EXPECT_EQ(documentUnids[notes[i][1]], notes[i][0]);
    }
    TIMEDATE when{};
    ASSERT_EQ(ConvertStringToQuilloTime(notes[i][3].c_str(), &when), 0) << notes[i][3];
    EXPECT_EQ(qcTimeCompare(&when, &oid.sequenceTime) <= 0 && qcTimeDiff(&oid.sequenceTime, &when) < 1, true);
  }
  EXPECT_EQ(documentUnids.size(), 2u);
  copy.Close();
  session.Term();
  EXPECT_EQ(o.maxCount, static_cast<int>(notes.size()));
  EXPECT_EQ(o.currentCount, static_cast<int>(notes.size()));

  // With the selective replication formula: only what Beta takes from Alpha; without such a note, every note.
  options(false, false, true, "Alpha/Test", "Beta/Test");
  EXPECT_EQ(records(documents("Beta/Test", "orders.qsf").result).size(), notes.size());
  SessionPairTest::formulaNote(remote_, {"Beta/Test"}, {"Alpha/Test"}, "SELECT Subject = \"one\"");
  std::vector<Record> selected = records(documents("Beta/Test", "orders.qsf").result);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0][1], std::to_string(ordered));

  // A cancel returns what was collected so far; a missing database reports its status.
  options(true, false, false);
  o = documents("Beta/Test", "orders.qsf");
  EXPECT_EQ(o.result, "");
  EXPECT_EQ(o.currentCount, 1);
  options(false, false, false);
  o = documents("Beta/Test", "missing.qsf");
  EXPECT_EQ(o.result, "");
  EXPECT_EQ(o.error & 0x3FFF, QERR_NOEXIST);
  EXPECT_FALSE(o.message.empty());

  // Titles: the form's window title, a form's name, a type without a name, the failures of two ids, and the
  // ids after them still handled.
  auto id = [](QNOTEID n) { return std::to_string(n); };
  const std::string ids = id(ordered) + "\x1D" + id(formless) + "\x1D" + id(form) + "\x1D" + id(about) +
                          "\x1D" + "999996" + "\x1D" + "abc";
  o = titles("Alpha/Test", "orders.qsf", ids);
  ASSERT_FALSE(o.isNull()) << o.message;
  EXPECT_NE(o.result.back(), '\x1C') << "the last record's end is removed";
  std::vector<Record> named = records(o.result);
  ASSERT_EQ(named.size(), 6u);
  EXPECT_EQ(named[0], (Record{id(ordered), "Order one"}));
  EXPECT_EQ(named[1][0], id(formless));
  EXPECT_EQ(named[1][1].rfind("(No form: SampleForm) Error: ", 0), 0u) << named[1][1];
  EXPECT_EQ(named[2], (Record{id(form), "Order"}));
  EXPECT_EQ(named[3], (Record{id(about), "<Help About>"}));
  EXPECT_EQ(named[4][0], "999996");
  EXPECT_EQ(named[4][1].rfind("Title Retrieval Error: ", 0), 0u) << named[4][1];
  EXPECT_GT(named[4][1].size(), std::string("Title Retrieval Error: ").size());
  EXPECT_EQ(named[5][1].rfind("Title Retrieval Error: ", 0), 0u) << named[5][1];
  EXPECT_EQ(o.maxCount, 6);
  EXPECT_EQ(o.currentCount, 6);
  o = titles("Alpha/Test", "orders.qsf", "");
  EXPECT_EQ(o.result, "");
  EXPECT_EQ(o.maxCount, 0);
  // A separator at the end adds no empty id.
  EXPECT_EQ(titles("Alpha/Test", "orders.qsf", id(form) + "\x1D").maxCount, 1);

  // Java threads asking at once each get the whole list.
  jmethodID parallel = env_->GetStaticMethodID(client_, "parallelDocumentInfo",
                                               "(Ljava/lang/String;Ljava/lang/String;I)Ljava/lang/String;");
  std::string lists =
      text(env_->CallStaticObjectMethod(client_, parallel, str("Beta/Test"), str("orders.qsf"), 3));
  checkJava();
  const std::string one = documents("Beta/Test", "orders.qsf").result;
  EXPECT_EQ(lists, one + "\n" + one + "\n" + one + "\n");
  term();
}
}  // namespace
