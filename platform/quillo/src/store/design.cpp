// design: the design compiler from the JSON definition format to design notes.
#include "store/design.h"

#include <quillo/nquillo.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "store/db.h"
#include "store/store.h"
#include "store/values.h"
#include "store/view.h"
#include "time/qtime.h"

using json = nlohmann::json;

namespace quillo::store {
namespace {

struct NoteBuild {
  uint16_t cls;
  uint16_t subtype;
  std::string name;  // for replacing the design note of the same class and name
  std::vector<Item> items;
};

Item text(const std::string& name, const std::string& v) {
  return {name, QTYPE_TEXT, QITEM_SUMMARY, encodeText(v)};
}
Item textList(const std::string& name, const std::vector<std::string>& v) {
  return {name, QTYPE_TEXT_LIST, QITEM_SUMMARY, encodeTextList(v)};
}

std::string title(const json& j) {
  std::string t = j.value("name", std::string());
  if (j.contains("aliases"))
    for (const auto& a : j["aliases"]) t += "|" + a.get<std::string>();
  return t;
}

std::string str(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return numberText(v.get<double>());
  return v.dump();
}

TIMEDATE parseTime(const std::string& s) {
  TIMEDATE t{QTIME_NO_TIME, 0};
  time::parse(s, t);
  return t;
}

// A seed document's item in the kind its definition names.
Item seedItem(const json& it) {
  std::string name = it.at("name").get<std::string>();
  std::string type = it.value("type", std::string("text"));
  json v = it.contains("value") ? it["value"] : json("");
  std::vector<json> vals = v.is_array() ? std::vector<json>(v.begin(), v.end()) : std::vector<json>{v};
  Item out{name, QTYPE_TEXT, QITEM_SUMMARY, {}};
  if (type == "number" || type == "numberlist") {
    std::vector<double> d;
    for (auto& x : vals) d.push_back(x.is_number() ? x.get<double>() : std::strtod(str(x).c_str(), nullptr));
    out.type = type == "number" && d.size() == 1 ? QTYPE_NUMBER : QTYPE_NUMBER_RANGE;
    out.value = out.type == QTYPE_NUMBER ? encodeNumbers(d) : [&] {
      std::vector<uint8_t> b;
      putU16(b, static_cast<uint16_t>(d.size()));
      for (double x : d) {
        uint8_t r[8];
        std::memcpy(r, &x, 8);
        b.insert(b.end(), r, r + 8);
      }
      return b;
    }();
  } else if (type == "time" || type == "timelist") {
    std::vector<TIMEDATE> t;
    for (auto& x : vals) t.push_back(parseTime(str(x)));
    if (type == "time" && t.size() == 1) {
      out.type = QTYPE_TIME;
      putTime(out.value, t[0]);
    } else {
      out.type = QTYPE_TIME_RANGE;
      out.value = encodeTimes(t);
    }
  } else {
    std::vector<std::string> t;
    for (auto& x : vals) t.push_back(str(x));
    if (type == "text" && t.size() == 1) {
      out.value = encodeText(t[0]);
    } else {
      out.type = QTYPE_TEXT_LIST;
      out.value = encodeTextList(t);
    }
  }
  return out;
}

std::string columnFlags(const json& c) {
  std::string f;
  std::string sort = c.value("sort", std::string());
  if (sort == "ascending") f += 'S';
  if (sort == "descending") f += 'D';
  if (c.value("categorized", false)) f += 'C';
  if (c.value("explode", false)) f += 'E';
  if (c.value("caseSensitive", false)) f += 'I';
  if (c.value("hidden", false)) f += 'H';
  return f;
}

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

QSTATUS applyDesign(QDBHANDLE hDb, const std::string& definition, bool seed, std::string* error) {
  QSTATUS st;
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  json d;
  try {
    d = json::parse(definition);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return QERR_BAD_ARG;
  }
  if (!d.is_object() || d.value("format", 0) != 1) {
    if (error) *error = "not a design definition of format 1";
    return QERR_BAD_ARG;
  }
  std::vector<NoteBuild> notes;
  try {
    std::map<std::string, json> groups;
    if (d.contains("itemGroups"))
      for (auto& [k, v] : d["itemGroups"].items()) groups[k] = v;
    for (const auto& f : d.value("forms", json::array())) {
      std::vector<std::string> fields;
      auto addField = [&](const json& it, const std::string& pre, const std::string& suf) {
        fields.push_back(pre + it.at("name").get<std::string>() + suf + "\t" +
                         it.value("type", std::string("text")) + "\t" + it.value("formula", std::string()));
      };
      for (const auto& inc : f.value("include", json::array())) {
        auto g = groups.find(inc.at("group").get<std::string>());
        if (g == groups.end())
          throw std::runtime_error("unknown item group " + inc.at("group").get<std::string>());
        for (const auto& it : g->second) addField(it, inc.value("prefix", ""), inc.value("suffix", ""));
      }
      for (const auto& it : f.value("items", json::array())) addField(it, "", "");
      notes.push_back({QNOTE_CLASS_FORM,
                       1,
                       f.at("name").get<std::string>(),
                       {text("$TITLE", title(f)), text("$WindowTitle", f.value("windowTitle", std::string())),
                        textList("$Fields", fields), text("$Flags", "")}});
    }
    for (const auto& v : d.value("views", json::array())) {
      std::vector<std::string> cols;
      for (const auto& c : v.value("columns", json::array())) {
        bool isItem = c.contains("item");
        cols.push_back(columnFlags(c) + "\t" + c.value("title", std::string()) + "\t" +
                       (isItem ? "item" : "formula") + "\t" +
                       (isItem ? c["item"].get<std::string>() : c.value("formula", std::string("\"\""))));
      }
      notes.push_back({QNOTE_CLASS_VIEW,
                       0xE,
                       v.at("name").get<std::string>(),
                       {text("$TITLE", title(v)), text("$ViewSelection", v.value("selection", std::string())),
                        textList("$ViewColumns", cols), text("$ViewFlags", ""), text("$Flags", "")}});
    }
    for (const auto& f : d.value("folders", json::array()))
      notes.push_back({QNOTE_CLASS_VIEW,
                       0xE,
                       f.at("name").get<std::string>(),
                       {text("$TITLE", title(f)), text("$ViewSelection", ""), textList("$ViewColumns", {}),
                        text("$ViewFlags", "C"), text("$Flags", "")}});
    for (const auto& a : d.value("agents", json::array()))
      notes.push_back({QNOTE_CLASS_FILTER,
                       8,
                       a.at("name").get<std::string>(),
                       {text("$TITLE", a.at("name").get<std::string>()),
                        text("$AgentTrigger", a.value("trigger", std::string("manual"))),
                        text("$AgentSelection", a.value("selection", std::string())),
                        text("$AgentFormula", a.value("formula", std::string()))}});
    for (const auto& r : d.value("replicationFormulas", json::array()))
      notes.push_back({QNOTE_CLASS_REPLFORMULA,
                       0,
                       r.value("title", std::string()),
                       {text("$TITLE", r.value("title", std::string())),
                        textList("$ReplSrcServers", r.value("sourceServers", std::vector<std::string>{})),
                        text("$ReplFormula", r.value("formula", std::string()))}});
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return QERR_BAD_ARG;
  }

  // information fields: a template offers its name in field 2, a database inherits it in field 3
  char info[QDBINFO_SIZE];
  if ((st = QSFDbInfoGet(hDb, info))) return st;
  bool isTemplate = db->path.size() > 4 && equalFolded(db->path.substr(db->path.size() - 4), ".qtf");
  if (d.contains("template")) {
    const auto& t = d["template"];
    std::string tn = t.value("templateName", std::string());
    if (isTemplate) {
      QSFDbInfoModify(info, QDBINFO_TITLE, t.value("title", tn).c_str());
      QSFDbInfoModify(info, QDBINFO_TEMPLATE, tn.c_str());
    } else if (!tn.empty()) {
      QSFDbInfoModify(info, QDBINFO_INHERIT, tn.c_str());
    }
  }
  std::string infoText(info, strnlen(info, sizeof info));
  notes.push_back({QNOTE_CLASS_ICON, 0, "", {text("$TITLE", infoText), text("$DefaultView", "")}});
  if (d.contains("about"))
    notes.push_back({QNOTE_CLASS_INFO, 0, "", {text("Body", d["about"].get<std::string>())}});
  if (d.contains("using"))
    notes.push_back({QNOTE_CLASS_HELP, 0, "", {text("Body", d["using"].get<std::string>())}});

  for (const auto& b : notes) {
    // replace the design note of the same class and name (special notes by class alone)
    QNOTEID old = 0;
    bool special = b.cls == QNOTE_CLASS_ICON || b.cls == QNOTE_CLASS_INFO || b.cls == QNOTE_CLASS_HELP;
    if (special) {
      if (qcDbSpecialNoteId(hDb, b.cls, &old) == 0) QSFNoteDelete(hDb, old, QDELETE_NOSTUB);
    } else {
      ReadTx rtx(*db);  // ends before the delete below, which needs the write lock
      if (findDesignNote(*db, b.name, b.cls, false, nullptr, old) != 0) old = 0;
    }
    if (!special && old) {
      if ((st = QSFNoteDelete(hDb, old, 0))) return st;
    }
    if ((st = store(hDb, b))) return st;
  }
  if ((st = QSFDbInfoSet(hDb, info))) return st;

  if (d.contains("acl")) {
    WriteTx tx(*db);
    if (tx.status()) return tx.status();
    for (const auto& e : d["acl"]) {
      std::string name = e.at("name").get<std::string>();
      if (!equalFolded(name, "-Default-")) name = rt::canonicalName(name);
      Stmt q(db->prepare(
          "INSERT OR REPLACE INTO acl(name, level, usertype, flags, privileges) VALUES(?, ?, ?, ?, ?)"));
      uint8_t priv[10] = {};
      // readers of the list take the user type from flag bits 0-2 (type + 1; 0 = unspecified)
      int userType = e.value("userType", 5);
      int flags = e.contains("userType") ? (userType + 1) & ACL_FLAGS_USERTYPE_MASK : 0;
      q.bind(1, equalFolded(name, "-Default-") ? std::string("-Default-") : name)
          .bind(2, e.value("level", 0))
          .bind(3, userType)
          .bind(4, flags)
          .blob(5, priv, sizeof priv);
      if ((st = statusOf(q.step()))) return st;
    }
    if ((st = tx.commit())) return st;
  }

  if (seed) {
    try {
      for (const auto& doc : d.value("documents", json::array())) {
        NoteBuild b{QNOTE_CLASS_DOCUMENT, 0, "", {}};
        for (const auto& it : doc.value("items", json::array())) b.items.push_back(seedItem(it));
        if ((st = store(hDb, b))) return st;
      }
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      return QERR_BAD_ARG;
    }
  }
  return 0;
}

QSTATUS createFromDesign(const std::string& path, const std::string& dbTitle, const std::string& definition) {
  QSTATUS st = QSFDbCreate(path.c_str(), 0xFF01, 0);
  if (st) return st;
  QDBHANDLE h = 0;
  if ((st = QSFDbOpenExtended(path.c_str(), QDBOPEN_NOACTIVITY, 0, nullptr, &h, nullptr, nullptr))) return st;
  st = applyDesign(h, definition, true);
  if (!st && !dbTitle.empty()) {
    char info[QDBINFO_SIZE];
    st = QSFDbInfoGet(h, info);
    if (!st) {
      QSFDbInfoModify(info, QDBINFO_TITLE, dbTitle.c_str());
      st = QSFDbInfoSet(h, info);
    }
  }
  qcDbClose(h);
  return st;
}

std::string platformDesignPath(const std::string& name) {
  return std::string(QUILLO_DESIGNS_DIR) + "/" + name + ".json";
}

}  // namespace quillo::store
