// design: the design compiler from the JSON definition format to design notes.
#include "store/design.h"

#include <quillo/nquillo.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "runtime/runtime.h"
#include "store/db.h"
#include "store/store.h"
#include "store/values.h"
#include "store/view.h"
#include "time/qtime.h"

using json = nlohmann::json;

namespace quillo::store {
namespace {

// Turns a JSON definition into the notes, access rows and information fields of an open database,
// in two stages. readDefinition walks the parsed JSON through Field readers and gathers the
// outcome in a Plan, throwing on the first value of the wrong shape, so a bad definition is
// refused while the database is still untouched. applyDesign then writes the plan: design notes
// first, then the information fields, the access list and, when asked, the seed documents. These
// writes do not share one transaction, which is why createFromDesign deletes its new database when
// a later step fails.
struct NoteBuild {
  uint16_t cls;
  uint16_t subtype;
  std::string name;  // for replacing the design note of the same class and name
  std::vector<Item> items;
};

// A definition that does not have the shape of the format: the message names the field.
struct DesignError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A JSON value and where it stands in the definition ("views[2].columns[0].title"), with readers that check
// the type and range of every field they hand out.
class Field {
 public:
  // Keeps a reference to the JSON value but its own copy of the path, so the parsed document must
  // outlive the Field; a temporary passed as `v` would dangle.
  Field(const json& v, std::string path) : v_(v), path_(std::move(path)) {}
  const json& value() const { return v_; }
  const std::string& path() const { return path_; }
  [[noreturn]] void bad(const std::string& what) const { throw DesignError(path_ + ": " + what); }

  bool has(const char* key) const { return v_.contains(key); }
  // The presence check comes first because operator[] on a const json must not be given an absent
  // key. A missing name in the third view is reported as "views[2].name: missing".
  Field at(const char* key) const {
    if (!has(key)) Field(v_, sub(key)).bad("missing");
    return Field(v_[key], sub(key));
  }
  // The fallback stands in for an absent key alone: a key that is present with null or a number
  // still fails in asText.
  std::string text(const char* key, const std::string& fallback = {}) const {
    if (!has(key)) return fallback;
    return at(key).asText();
  }
  // A name: present, a text, not empty.
  std::string name(const char* key = "name") const {
    std::string n = at(key).asText();
    if (n.empty()) at(key).bad("must not be empty");
    return n;
  }
  bool flag(const char* key) const {
    if (!has(key)) return false;
    Field f = at(key);
    if (!f.v_.is_boolean()) f.bad("must be true or false");
    return f.v_.get<bool>();
  }
  // Floating point numbers are refused even when whole, so 3.0 fails where 3 passes. With the
  // bounds 0 and 6, a level of 7 throws and an absent one gives the fallback, which is not checked
  // against the bounds.
  int integer(const char* key, int fallback, int lo, int hi) const {
    if (!has(key)) return fallback;
    Field f = at(key);
    // Unsigned values past the signed range are out of range too, never converted.
    const bool inRange = f.v_.is_number_integer() &&
                         !(f.v_.is_number_unsigned() && f.v_.get<uint64_t>() > static_cast<uint64_t>(hi)) &&
                         f.v_.get<int64_t>() >= lo && f.v_.get<int64_t>() <= hi;
    if (!inRange) f.bad("must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int>(f.v_.get<int64_t>());
  }
  std::string asText() const {
    if (!v_.is_string()) bad("must be a text");
    return v_.get<std::string>();
  }
  Field asObject() const {
    if (!v_.is_object()) bad("must be an object");
    return *this;
  }
  // The elements of an array field (absent: none), each an object.
  std::vector<Field> objects(const char* key) const {
    std::vector<Field> out;
    for (Field& e : elements(key)) out.push_back(e.asObject());
    return out;
  }
  std::vector<std::string> texts(const char* key) const {
    std::vector<std::string> out;
    for (Field& e : elements(key)) out.push_back(e.asText());
    return out;
  }
  // An absent key gives an empty list, while a present value that is no array throws. Elements
  // carry their index in the path, such as "columns[0]", so that errors found deeper down still
  // point at the right one.
  std::vector<Field> elements(const char* key) const {
    std::vector<Field> out;
    if (!has(key)) return out;
    Field f = at(key);
    if (!f.v_.is_array()) f.bad("must be a list");
    for (std::size_t i = 0; i < f.v_.size(); ++i)
      out.emplace_back(f.v_[i], f.path_ + "[" + std::to_string(i) + "]");
    return out;
  }

 private:
  // The root has an empty path, so its keys appear as "forms" rather than ".forms".
  std::string sub(const char* key) const { return path_.empty() ? key : path_ + "." + key; }
  const json& v_;
  std::string path_;
};

// The limit is inclusive: 65535 bytes pass and 65536 throw. The message names the item, as this
// function does not get the definition path.
Item text(const std::string& name, const std::string& v) {
  if (v.size() > 0xFFFF) throw DesignError(name + ": a text over 65535 bytes");
  return {name, QTYPE_TEXT, QITEM_SUMMARY, encodeText(v)};
}
// The list layout keeps counts and lengths in 16 bits.
Item textList(const std::string& name, const std::vector<std::string>& v, const std::string& path) {
  // `path` is passed apart from `name` because the two differ: the list "$Fields" of a form is
  // reported under the form's "items".
  if (v.size() > 0xFFFF) throw DesignError(path + ": more than 65535 values");
  for (const auto& e : v)
    if (e.size() > 0xFFFF) throw DesignError(path + ": a value over 65535 bytes");
  return {name, QTYPE_TEXT_LIST, QITEM_SUMMARY, encodeTextList(v)};
}

// Joins the name and its aliases with bars: "By Date" with the aliases "Dates" and "d" gives "By
// Date|Dates|d". NoteBuild::name takes the bare name instead, as that is what applyDesign looks
// up.
std::string title(const Field& f) {
  std::string t = f.name();
  for (const auto& a : f.texts("aliases")) t += "|" + a;
  return t;
}

// Numbers pass through double before they are rendered. Booleans, null, lists and objects are
// refused.
std::string str(const Field& f) {
  const json& v = f.value();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return numberText(v.get<double>());
  f.bad("must be a text or a number");
}

// Raises no error for a text: `t` starts as QTIME_NO_TIME, which stays when time::parse writes
// nothing to it.
TIMEDATE parseTime(const std::string& s) {
  TIMEDATE t{QTIME_NO_TIME, 0};
  time::parse(s, t);
  return t;
}

// A seed document's item in the kind its definition names.
Item seedItem(const Field& it) {
  std::string name = it.name();
  std::string type = it.text("type", "text");
  std::vector<Field> vals;
  // Static because the Field made from it below holds a reference, which has to stay valid after
  // that statement.
  static const json kEmptyText = "";
  // Brings the three spellings to one list: an absent value counts as one empty text, an array
  // gives its elements, and anything else is a list of one. The type branches below then need to
  // look at the count alone.
  if (!it.has("value"))
    vals.emplace_back(kEmptyText, it.path() + ".value");
  else if (it.at("value").value().is_array())
    vals = it.elements("value");
  else
    vals.push_back(it.at("value"));
  if (vals.size() > 0xFFFF) it.at("value").bad("more than 65535 values");
  Item out{name, QTYPE_TEXT, QITEM_SUMMARY, {}};
  if (type == "number" || type == "numberlist") {
    std::vector<double> d;
    for (auto& x : vals)
      d.push_back(x.value().is_number() ? x.value().get<double>() : std::strtod(str(x).c_str(), nullptr));
    // The single number layout needs both the type "number" and exactly one value. "number" with
    // [1, 2] becomes a range of two, and "numberlist" with 5 a range of one. An absent value
    // arrives as an empty text, which strtod turns into 0.
    out.type = type == "number" && d.size() == 1 ? QTYPE_NUMBER : QTYPE_NUMBER_RANGE;
    out.value = out.type == QTYPE_NUMBER ? encodeNumbers(d) : encodeNumberList(d);
  } else if (type == "time" || type == "timelist") {
    std::vector<TIMEDATE> t;
    for (auto& x : vals) t.push_back(parseTime(str(x)));
    // Same rule as for numbers: a lone value under "time" is stored plain, while "timelist" or
    // another count gives a range.
    if (type == "time" && t.size() == 1) {
      out.type = QTYPE_TIME;
      putTime(out.value, t[0]);
    } else {
      out.type = QTYPE_TIME_RANGE;
      out.value = encodeTimes(t);
    }
  } else {
    // Type names not matched above end here too. Just "text" with one value makes a plain text, so
    // "textlist" with one value stays a list of one.
    std::vector<std::string> t;
    for (auto& x : vals) t.push_back(str(x));
    if (type == "text" && t.size() == 1)
      out = text(name, t[0]);
    else
      out = textList(name, t, it.path() + ".value");
  }
  return out;
}

// Letters are added in a fixed order whatever the order of the JSON keys: a column both ascending
// and categorized gives "SC". Any other sort word adds no letter and raises no error.
std::string columnFlags(const Field& c) {
  std::string f;
  std::string sort = c.text("sort");
  if (sort == "ascending") f += 'S';
  if (sort == "descending") f += 'D';
  if (c.flag("categorized")) f += 'C';
  if (c.flag("explode")) f += 'E';
  if (c.flag("caseSensitive")) f += 'I';
  if (c.flag("hidden")) f += 'H';
  return f;
}

struct AclEntry {
  std::string name;
  int level = 0;
  int userType = 5;
  int flags = 0;
};

// Everything a definition asks for, read and checked before anything is written.
struct Plan {
  std::vector<NoteBuild> design;
  bool hasTemplate = false;
  std::string templateTitle, templateName;
  std::vector<NoteBuild> special;  // About and Using

  bool hasAcl = false;
  std::vector<AclEntry> acl;
  std::vector<NoteBuild> documents;
};

Plan readDefinition(const json& root) {
  Plan p;
  Field d(root, "");
  // Has to precede the use of root["format"] below, which is valid on an object only.
  if (!root.is_object()) d.bad("not a design definition of format 1");
  // The version must be the integer 1; the text "1" and 1.0 are refused. When the key is absent,
  // at() itself throws "format: missing" before bad() is reached.
  if (!d.has("format") || !root["format"].is_number_integer() || root["format"].get<int64_t>() != 1)
    d.at("format").bad("not a design definition of format 1");
  // Filled before the forms are read, since these look groups up by name. The stored Fields refer
  // into `root`, not into the local `g`, so they stay valid after the block below.
  std::map<std::string, Field> groups;
  if (d.has("itemGroups")) {
    Field g = d.at("itemGroups").asObject();
    for (auto& [k, v] : g.value().items()) {
      Field group(v, g.path() + "." + k);
      if (!v.is_array()) group.bad("must be a list");
      groups.emplace(k, group);
    }
  }
  for (const Field& f : d.objects("forms")) {
    std::vector<std::string> fields;
    // Builds one line of "$Fields": name, type and formula, parted by tabs. An item "City"
    // included with the prefix "Ship" gives the name "ShipCity" with the type "text" when none is
    // stated.
    auto addField = [&](const Field& it, const std::string& pre, const std::string& suf) {
      fields.push_back(pre + it.name() + suf + "\t" + it.text("type", "text") + "\t" + it.text("formula"));
    };
    // Included items come before the form's own, whatever the order of the two keys in the JSON.
    // Elements of a group are checked here, at its use, so a group that no form includes is
    // checked for being a list and no further.
    for (const Field& inc : f.objects("include")) {
      std::string name = inc.name("group");
      auto g = groups.find(name);
      if (g == groups.end()) inc.at("group").bad("unknown item group " + name);
      std::string pre = inc.text("prefix"), suf = inc.text("suffix");
      for (std::size_t i = 0; i < g->second.value().size(); ++i)
        addField(Field(g->second.value()[i], g->second.path() + "[" + std::to_string(i) + "]").asObject(),
                 pre, suf);
    }
    for (const Field& it : f.objects("items")) addField(it, "", "");
    p.design.push_back({QNOTE_CLASS_FORM,
                        1,
                        f.name(),
                        {text("$TITLE", title(f)), text("$WindowTitle", f.text("windowTitle")),
                         textList("$Fields", fields, f.path() + ".items"), text("$Flags", "")}});
  }
  for (const Field& v : d.objects("views")) {
    std::vector<std::string> cols;
    for (const Field& c : v.objects("columns")) {
      bool isItem = c.has("item");
      // A column line has four parts: flags, title, kind and source. A column titled "Date" on the
      // item "Created", sorted descending, gives "D", "Date", "item" and "Created" parted by tabs.
      // When both an item and a formula are present the item wins; with neither, the formula is a
      // quoted empty text.
      cols.push_back(columnFlags(c) + "\t" + c.text("title") + "\t" + (isItem ? "item" : "formula") + "\t" +
                     (isItem ? c.name("item") : c.text("formula", "\"\"")));
    }
    p.design.push_back({QNOTE_CLASS_VIEW,
                        0xE,
                        v.name(),
                        {text("$TITLE", title(v)), text("$ViewSelection", v.text("selection")),
                         textList("$ViewColumns", cols, v.path() + ".columns"), text("$ViewFlags", ""),
                         text("$Flags", "")}});
  }
  // Folders are stored under the same note class as views, so applyDesign looks for the folder to
  // replace among the views as well.
  for (const Field& f : d.objects("folders"))
    p.design.push_back(
        {QNOTE_CLASS_VIEW,
         0xE,
         f.name(),
         {text("$TITLE", title(f)), text("$ViewSelection", ""), textList("$ViewColumns", {}, f.path()),
          text("$ViewFlags", "C"), text("$Flags", "")}});
  for (const Field& a : d.objects("agents"))
    p.design.push_back(
        {QNOTE_CLASS_FILTER,
         8,
         a.name(),
         {text("$TITLE", a.name()), text("$AgentTrigger", a.text("trigger", "manual")),
          text("$AgentSelection", a.text("selection")), text("$AgentFormula", a.text("formula"))}});
  for (const Field& r : d.objects("replicationFormulas"))
    p.design.push_back({QNOTE_CLASS_REPLFORMULA,
                        0,
                        r.text("title"),
                        {text("$TITLE", r.text("title")),
                         textList("$ReplSrcServers", r.texts("sourceServers"), r.path() + ".sourceServers"),
                         text("$ReplFormula", r.text("formula"))}});
  if (d.has("template")) {
    Field t = d.at("template").asObject();
    p.hasTemplate = true;
    p.templateName = t.text("templateName");
    p.templateTitle = t.text("title", p.templateName);
  }
  if (d.has("about")) p.special.push_back({QNOTE_CLASS_INFO, 0, "", {text("about", d.text("about"))}});
  if (d.has("using")) p.special.push_back({QNOTE_CLASS_HELP, 0, "", {text("using", d.text("using"))}});
  // The texts were built under "about" and "using" so that a length error names the definition's
  // field; the item gets its stored name only now.
  for (auto& n : p.special) n.items[0].name = "Body";
  // Presence is kept apart from the entries: an empty list still counts as an access list, though
  // it writes no row.
  if (d.has("acl")) {
    p.hasAcl = true;
    for (const Field& e : d.objects("acl")) {
      AclEntry a;
      a.name = e.name();
      if (!equalFolded(a.name, "-Default-")) a.name = rt::canonicalName(a.name);
      a.level = e.integer("level", 0, 0, 6);
      // An entry that states user type 5 and one that states none both hold 5 here. The flags tell
      // them apart: 6 for the first, 0 for the second.
      a.userType = e.integer("userType", 5, 0, 5);
      // readers of the list take the user type from flag bits 0-2 (type + 1; 0 = unspecified)
      a.flags = e.has("userType") ? (a.userType + 1) & ACL_FLAGS_USERTYPE_MASK : 0;
      p.acl.push_back(std::move(a));
    }
  }
  // Read even when the caller will not seed, so a bad document refuses the whole definition in
  // either case.
  for (const Field& doc : d.objects("documents")) {
    NoteBuild b{QNOTE_CLASS_DOCUMENT, 0, "", {}};
    for (const Field& it : doc.objects("items")) b.items.push_back(seedItem(it));
    p.documents.push_back(std::move(b));
  }
  return p;
}

// Saves one note by itself through a temporary handle, which is removed whether or not the save
// succeeded.
QSTATUS store(QDBHANDLE db, const NoteBuild& b) {
  QNOTEHANDLE n;
  QSTATUS st = QSFNoteCreate(db, &n);
  if (st) return st;
  auto note = rt::find<Note>(n);
  note->row.cls = b.cls;
  note->row.subtype = b.subtype;
  note->items = b.items;
  note->changed();
  st = saveNote(*note, QUPDATE_NOUSERWRITE);
  rt::removeObject(n);
  return st;
}

}  // namespace

// Runs the reading stage alone and drops the plan, so it needs no database. `error` may be null
// and is left as it was on success.
QSTATUS checkDesign(const std::string& definition, std::string* error) {
  try {
    readDefinition(json::parse(definition));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return QERR_BAD_ARG;
  }
  return 0;
}

QSTATUS applyDesign(QDBHANDLE hDb, const std::string& definition, bool seed, std::string* error) {
  QSTATUS st;
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  Plan plan;
  try {
    // The parsed JSON lives only until the end of this statement; the plan may outlive it because
    // it holds copies and no Field.
    plan = readDefinition(json::parse(definition));
  } catch (const std::exception& e) {  // a parse error, a DesignError, or a length the library refused
    if (error) *error = e.what();
    return QERR_BAD_ARG;
  }
  std::vector<NoteBuild>& notes = plan.design;

  // information fields: a template offers its name in field 2, a database inherits it in field 3
  char info[QDBINFO_SIZE];
  if ((st = QSFDbInfoGet(hDb, info))) return st;
  // Decided by the ending in any letter case, so "Mail.QTF" is a template. A path that is nothing
  // but ".qtf" is not.
  bool isTemplate = db->path.size() > 4 && equalFolded(db->path.substr(db->path.size() - 4), ".qtf");
  if (plan.hasTemplate) {
    if (isTemplate) {
      QSFDbInfoModify(info, QDBINFO_TITLE, plan.templateTitle.c_str());
      QSFDbInfoModify(info, QDBINFO_TEMPLATE, plan.templateName.c_str());
    } else if (!plan.templateName.empty()) {
      QSFDbInfoModify(info, QDBINFO_INHERIT, plan.templateName.c_str());
    }
  }
  // strnlen keeps the read inside the buffer even when it is filled to the end without a
  // terminator.
  std::string infoText(info, strnlen(info, sizeof info));
  notes.push_back({QNOTE_CLASS_ICON, 0, "", {text("$TITLE", infoText), text("$DefaultView", "")}});
  for (auto& n : plan.special) notes.push_back(std::move(n));

  for (const auto& b : notes) {
    // replace the design note of the same class and name (special notes by class alone)
    QNOTEID old = 0;
    bool special = b.cls == QNOTE_CLASS_ICON || b.cls == QNOTE_CLASS_INFO || b.cls == QNOTE_CLASS_HELP;
    if (special) {
      if (qcDbSpecialNoteId(hDb, b.cls, &old) == 0) QSFNoteDelete(hDb, old, QDELETE_NOSTUB);
    } else {
      ReadTx rtx(*db);  // ends before the delete below, which needs the write lock
      // Any status but 0 counts as nothing to replace. Since the old note goes before the new one
      // is stored, this lookup does not meet the note about to be written.
      if (findDesignNote(*db, b.name, b.cls, false, nullptr, old) != 0) old = 0;
    }
    // `old` may still hold the id of a special note whose deletion was tried above, hence the test
    // of `special`.
    if (!special && old) {
      if ((st = QSFNoteDelete(hDb, old, 0))) return st;
    }
    if ((st = store(hDb, b))) return st;
  }
  // The calls to QSFDbInfoModify changed the local buffer; this puts it into the database.
  if ((st = QSFDbInfoSet(hDb, info))) return st;

  if (plan.hasAcl) {
    // The rows go in together under one transaction. Rows of names that the definition does not
    // list are not touched.
    WriteTx tx(*db);
    if (tx.status()) return tx.status();
    for (const auto& e : plan.acl) {
      Stmt q(db->prepare(
          "INSERT OR REPLACE INTO acl(name, level, usertype, flags, privileges) VALUES(?, ?, ?, ?, ?)"));
      uint8_t priv[10] = {};
      // The default entry is written in one spelling, however the definition cased it, so that
      // "-default-" does not become a second entry.
      q.bind(1, equalFolded(e.name, "-Default-") ? std::string("-Default-") : e.name)
          .bind(2, e.level)
          .bind(3, e.userType)
          .bind(4, e.flags)
          .blob(5, priv, sizeof priv);
      if ((st = statusOf(q.step()))) return st;
    }
    if ((st = tx.commit())) return st;
  }

  // Documents have no name to be matched by, so seeding the same database twice adds them twice.
  if (seed)
    for (const auto& b : plan.documents)
      if ((st = store(hDb, b))) return st;
  return 0;
}

QSTATUS createFromDesign(const std::string& path, const std::string& dbTitle, const std::string& definition,
                         std::string* error) {
  QSTATUS st = QSFDbCreate(path.c_str(), 0xFF01, 0);
  // Leaves before the delete at the end, so a file this call did not create is not removed.
  if (st) return st;
  QDBHANDLE h = 0;
  if (!(st = QSFDbOpenExtended(path.c_str(), QDBOPEN_NOACTIVITY, 0, nullptr, &h, nullptr, nullptr))) {
    st = applyDesign(h, definition, true, error);
    // Comes after applyDesign, which may set a title from the template section; a title given by
    // the caller overrides it.
    if (!st && !dbTitle.empty()) {
      char info[QDBINFO_SIZE];
      st = QSFDbInfoGet(h, info);
      if (!st) {
        QSFDbInfoModify(info, QDBINFO_TITLE, dbTitle.c_str());
        st = QSFDbInfoSet(h, info);
      }
    }
    // Reached on success and failure alike, so that the handle is closed before the delete below.
    qcDbClose(h);
  }
  // A database that could not be made from its definition is not left behind half made.
  if (st) QSFDbDelete(path.c_str());
  return st;
}

std::string platformDesignPath(const std::string& name) {
  return std::string(QUILLO_DESIGNS_DIR) + "/" + name + ".json";
}

}  // namespace quillo::store
