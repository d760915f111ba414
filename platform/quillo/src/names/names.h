// names: the name forms of the platform (canonical, abbreviated, common name), name comparison, the address
// books of a server and the documents of an address-book view.
#pragma once
#include <quillo/qtypes.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace quillo::names {

// Canonical form; a flat name takes the organisation components of `templateName` when one is given.
std::string canonicalize(std::string_view name, std::string_view templateName = {});
std::string abbreviate(std::string_view name, std::string_view templateName = {});
std::string commonName(std::string_view name);
// Both canonicalised, folded; a flat name also matches a hierarchical name with that common name.
bool namesMatch(std::string_view a, std::string_view b);

// The address-book paths of the local server, in list order (existing files only).
QUILLO_PRIVATE std::vector<std::string> addressBooks();

// One document of a view: its note id and items.
struct ViewDoc {
  store::NoteRow row;
  std::vector<store::Item> items;
  std::vector<std::string> keys;  // values of the first sorted column
};

// Documents of the view named `viewName` (name or alias); false when the database has no such view.
bool viewDocuments(const std::shared_ptr<store::Database>& db, std::string_view viewName,
                   std::vector<ViewDoc>& out);

// Does a key value of a name-space view match the looked-up name (folded; name forms; flat by common name)?
bool keyMatches(std::string_view key, std::string_view name);

// Text values of an item of a document ({} when absent).
std::vector<std::string> itemTexts(const std::vector<store::Item>& items, std::string_view name);

// Hands `form`'s documents of every local address book, in book and note order, to `visit` (items only).
void forEachBookDocument(std::string_view form,
                         const std::function<void(const std::vector<store::Item>&)>& visit);
// The same for every document, with its form (the first value of its "Form" item, "" when it has none).
void forEachBookDocument(
    const std::function<void(std::string_view form, const std::vector<store::Item>&)>& visit);

// An access list as the database verbs carry it (escaped); 0 / "" when the handle or field is not one.
std::string aclToWire(QHANDLE hAcl);
QHANDLE aclFromWire(std::string_view field);

// Every group name that holds `name`, directly or through nested groups, in the local address books.
std::vector<std::string> groupsOf(std::string_view name);

}  // namespace quillo::names
