// qadmin: the administration API of the groupware platform, for tools, test fixtures and the demo. Every
// function works through the store and returns a status word.
#pragma once
#include <quillo/nquillo.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillo::admin {

struct QUILLO_API ItemValue {
  enum class Kind { Text, TextList, Number, NumberList, Time, TimeList, RichText, NumberRange };
  Kind kind = Kind::Text;
  std::vector<std::string> texts;
  std::vector<double> numbers;
  std::vector<TIMEDATE> times;

  static ItemValue text(std::string t);
  static ItemValue textList(std::vector<std::string> t);
  static ItemValue number(double d);
  // numberList gives one number the one-number layout; numberRange keeps the number-list type for any count,
  // for readers that take numbers only from number lists.
  static ItemValue numberList(std::vector<double> d);
  static ItemValue numberRange(std::vector<double> d);
  static ItemValue time(TIMEDATE t);
  static ItemValue timeList(std::vector<TIMEDATE> t);
  static ItemValue richText(std::string t);
};

using Items = std::vector<std::pair<std::string, ItemValue>>;

// designSource: "" for none, a design name of the platform's designs ("names"), a path to a JSON file, or
// the JSON text itself. A definition that cannot be read leaves no file behind; `error` then says why (the
// field it names).
QUILLO_API QSTATUS CreateDatabase(const std::string& path, const std::string& title,
                                  const std::string& designSource, std::string* error = nullptr);
// Replaces the design notes of the same class and name, sets the access list entries of the design; the
// documents of the database are left alone. A definition with a field of the wrong type or range changes
// nothing.
QUILLO_API QSTATUS ApplyDesign(const std::string& dbPath, const std::string& designSourceText,
                               std::string* error = nullptr);
QUILLO_API QSTATUS WriteDocument(const std::string& dbPath, const std::string& form, const Items& items,
                                 QNOTEID* noteId = nullptr);

// Writes the person's Person document with a new key pair: the public key in its "PublicKey" item, the
// private key in `keyFile` (mode 0600; "" for DefaultKeyFile), which the person's programs name in their
// settings as "KeyFileName" to prove the name to servers of other machines. A key is never replaced: the
// name's own DefaultKeyFile, there already (its document in another book beside this one), gives the key
// again; any other file that is there already is QERR_EXISTS.
QUILLO_API QSTATUS AddPerson(const std::string& namesPath, const std::string& fullName,
                             const std::string& shortName, const std::string& internetAddress,
                             const std::string& mailServer, const std::string& mailFile,
                             const std::string& password, const std::string& keyFile = {});
// A name the book already gives another key is not added either (QERR_EXISTS).
//
// A person whose key another machine made: the Person document as AddPerson writes it, with that machine's
// `publicKey` (what PublicKeyOf tells there) and no key file. Documents the book held of the name are
// deleted first, so that a key made here for it by mistake no longer keeps the name from being proven.
// QERR_BAD_ARG for a key that is not 64 hexadecimal digits.
QUILLO_API QSTATUS AddKnownPerson(const std::string& namesPath, const std::string& fullName,
                                  const std::string& shortName, const std::string& internetAddress,
                                  const std::string& mailServer, const std::string& mailFile,
                                  const std::string& password, const std::string& publicKey);
// The key file AddPerson writes for `name` when given none: beside the address book, named as the name's
// registration ("CN=Pat Admin/O=Test" -> "pat_admin+test.key").
QUILLO_API std::string DefaultKeyFile(const std::string& namesPath, const std::string& name);
// The public key (64 hexadecimal digits, as a "PublicKey" item holds it) of a key file; "" when the file is
// missing, not a key, or readable by others than its owner. What another machine's address book needs to
// know a server or person of this one.
QUILLO_API std::string PublicKeyOf(const std::string& keyFile);
// Sets the password digest of the person with that name (any name form).
QUILLO_API QSTATUS SetPersonPassword(const std::string& namesPath, const std::string& name,
                                     const std::string& password);
QUILLO_API QSTATUS AddServer(const std::string& namesPath, const std::string& serverName,
                             const Items& fields = {});
QUILLO_API QSTATUS AddGroup(const std::string& namesPath, const std::string& listName,
                            const std::vector<std::string>& members);
QUILLO_API QSTATUS AddConnection(const std::string& namesPath, const std::string& source,
                                 const std::string& destination, int reptype,
                                 const std::vector<std::string>& files, int interval);
QUILLO_API QSTATUS SetAcl(const std::string& dbPath, const std::string& name, uint16_t level,
                          uint16_t userType);

// Sets the created and modified times of a note; a modified time another note holds moves on by hundredths so
// that modified times stay unique.
QUILLO_API QSTATUS SetNoteTimes(const std::string& dbPath, QNOTEID noteId, const TIMEDATE& created,
                                const TIMEDATE& modified);
// A mail database owned by `ownerName` (manager of its access list).
QUILLO_API QSTATUS CreateMailFile(const std::string& path, const std::string& ownerName);
QUILLO_API QSTATUS SetActivityRecording(const std::string& dbPath, bool on);
// One replication history entry (direction 0 received, 1 sent); an entry of the same partner and direction is
// replaced.
QUILLO_API QSTATUS AddReplicationHistory(const std::string& dbPath, const std::string& partner,
                                         uint16_t direction, const TIMEDATE& time);

// Every live note with its items as text, one "note <id> class 0x<class>" line per note and one
// "  <item> [0x<type>] = <values>" line per item (for debugging).
QUILLO_API QSTATUS DumpDatabase(const std::string& dbPath, std::string& out);

struct ServerOptions {
  // Further "Name=Value" lines of the settings file.
  std::vector<std::pair<std::string, std::string>> settings;
};
// Writes <rootDir>/<common name>/ with quillo.ini (Directory = its data/ folder) and a data directory holding
// names.qsf (with the server's Server document), log.qsf and mail.box, and the server's key file (the
// setting "KeyFileName", default "server.key" in the data directory; its public key in the Server
// document's "PublicKey"); *iniPath receives the settings path.
QUILLO_API QSTATUS MakeServer(const std::string& rootDir, const std::string& name,
                              const ServerOptions& options, std::string* iniPath);

// A server of the machine root as its registration under network/ names it. The registration as it stands:
// a server that ended without removing its own still has one. Nothing when the server has none.
struct ServerRegistration {
  std::string name;  // canonical
  uint32_t pid = 0;
  uint16_t port = 0;
  std::string dataDirectory;
  std::string settingsFile;
};
QUILLO_API std::optional<ServerRegistration> FindServerRegistration(const std::string& serverName);

// The design file of a platform design name ("names" -> .../designs/names.json).
QUILLO_API std::string DesignFile(const std::string& designName);

}  // namespace quillo::admin
