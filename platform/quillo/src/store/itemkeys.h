// itemkeys: the index of item values that searches and views judge comparisons from. Every item gets keys
// that say what the formula engine sees of it (the value of its name joined over the note's items): one per
// element in an order-preserving form, so that a comparison with a constant is a range of keys. The item row
// holds the first key; the others, of lists, are rows of `ikey`, as is the first key of a second item of a
// name.
#pragma once
#include <quillo/qtypes.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formula/formula.h"
#include "store/db.h"

namespace quillo::store {

// Key layout: the folded item name (bytes below 0x20 escaped, so it never holds the separator), 0x1F, a tag,
// the element.
namespace keytag {
inline constexpr char kEmpty = 0x00;     // + kind: a value without elements (an empty number list)
inline constexpr char kUnjudged = 0x01;  // + kind: elements the keys cannot order (long texts, ranges, ...)
inline constexpr char kNumber = 0x02;    // + 8 bytes, ordered as the numbers
inline constexpr char kTime = 0x03;      // + 8 bytes, ordered as the dated times
inline constexpr char kText = 0x04;      // + the folded text
inline constexpr char kLeftOut = 0x05;   // an item of another kind than the first of its name: not seen
}  // namespace keytag

// The version of the key layout a file's `dbinfo.itemkeys` names when its keys are of this layout.
inline constexpr int64_t kItemKeysVersion = 3;

// Big-endian bytes, so that keys compare as the values; numbers as 64 bits in the same order (NaN above
// every number, -0 as 0), and back.
void putOrdered(std::string& k, uint64_t u);
uint64_t orderedNumber(double d);
double numberOfOrdered(uint64_t code);

// The start of every key of an item name, and the first key past them (the prefix with its end mark raised).
std::string nameKeyPrefix(std::string_view name);
std::string pastNameKeys(const std::string& prefix);
// The key of one element of a constant (text, number or dated time) under a name prefix; nullopt when keys
// cannot order it (a text too long, a time without date or time of day, a range, NaN).
std::optional<std::string> elementKey(const std::string& prefix, const formula::Value& v, size_t i);
// The tag of the elements of a kind, and of its kind byte after kEmpty / kUnjudged.
char tagOf(formula::Kind k);
char kindByte(formula::Kind k);

// The key of a text element under a name prefix; nullopt when it is too long for keys to order.
std::optional<std::string> textKey(const std::string& prefix, std::string_view text);

// The keys of each item of a note, in item order; never empty for an item.
QUILLO_PRIVATE std::vector<std::vector<std::string>> itemKeys(const std::vector<Item>& items);

// Replaces the stored items of a note (inside the caller's write transaction) by `items`, with their keys;
// of a note already stored only the rows (and keys) that differ from those stored are written.
QSTATUS writeItemRows(Database& db, QNOTEID id, bool isNew, const std::vector<Item>& items);
// Adds `entries` at the end of the stored text list `name` of a note (inside the caller's write transaction):
// its row and the new entries' keys are written, as a rewrite of the note's items would leave them, and no
// other row. QERR_NOT_SUPPORTED, nothing written, unless the note holds exactly one item of the name, a text
// list of at least one entry, and every entry is shorter than 65,535 bytes; QERR_TOO_LARGE beyond the limits
// of a list.
QSTATUS appendTextListRow(Database& db, QNOTEID id, std::string_view name,
                          const std::vector<std::string>& entries);
// Removes the items of a note and their keys.
QSTATUS removeItemRows(Database& db, QNOTEID id);
// Rewrites the keys of a note's stored items (after a change of some of its item rows).
QSTATUS rekeyNote(Database& db, QNOTEID id);
// Rewrites the keys of every item of the file and records the layout (inside the caller's transaction).
QSTATUS rekeyAll(Database& db);

}  // namespace quillo::store
