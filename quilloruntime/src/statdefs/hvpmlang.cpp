// The store's message table: every text as the store reports it, double blanks and run-together sentences
// included, since callers and logs compare them as they stand.
#include "hvnrt/hvpmlang.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "hvrt/hvfunc.h"
#include "hvrt/hvunit.h"

namespace {
// Turns message numbers into the store's texts and, where a text has placeholders, into finished
// messages. The constant table is copied once into an array of strings indexed by message number,
// and that array and its flag are the state the lookups share. GetStringPtr fills the array on
// first use and replaces a number out of range by the fallback entry, GetCharPtr goes through it,
// and hvpmFormatMsg uses the result as a format string. A caller therefore need not call
// InitStrings first.
struct Entry {
  // Serves directly as the array index in InitStrings, so it must be non-negative, below kEntries
  // and used by one entry only; a second entry with the same number would overwrite the first.
  std::int32_t number;
  // Must not be null, because a std::string is assigned from it. It also serves as a format in
  // hvpmFormatMsg, so a literal percent sign in a new text has to be doubled, and changing a
  // placeholder means changing each call that passes its argument.
  const char* text;
};

// Numbers the table does not name hold an empty text.
constexpr Entry kTexts[] = {
    {0, "Success"},
    {1, "Failure"},
    {2, "Failed loading global parameters from the database."},
    {3, "There were %d global doc(s) found; there should be one."},
    {4, "Failed initializing the statistics definition database."},
    {5, "Item %s was not found in the global document of the database."},
    {6, "Failed reading the list of addin task names from the database."},
    {7, "Quillo returned error %ld: %s"},
    {8, "This feature has not yet been implemented."},
    {9, "No statistic definition documents were found in the database."},
    {10, "Failed loading statistics documents from database."},
    {11, "Could not retreive the list of statistic definitions from the database."},
    {12, "Could not retreive detailed information for statistic %s."},
    {13, "Could not initialize the list of statistic names."},
    {14, "Could not initialize the detailed information for statistic %s."},
    {15, "Failed in initialization reading the database list from Ormala Quillo."},
    {16, "Failed reading the database list from Ormala Quillo."},
    {17, "Failed in initialization reading the view list for database %s from Ormala Quillo."},
    {18, "Failed reading the view list for database %s from Ormala Quillo."},
    {19, "Failed in initialization reading the server list from Ormala Quillo."},
    {20, "Failed reading the server list from Ormala Quillo."},
    {21, "Failed reading the server group list from Ormala Quillo."},
    {22, "Failed reading the server group list from Ormala Quillo, no name was found in the group document."},
    {23, "Verify that the Ormala Kessra Server is running."},
    {24, "A person document read from the name and address book has no FullName field."},
    {25, "Failed reading the user list from name and address database %s."},
    {26, "Ormala Quillo raised an exception loading global parameters from the database."},
    {27, "Failed loading statistic definition from database into memory."},
    {28, "Failed updating modified global data from the statistic definition database."},
    {29, "Failed reading a modified statistic from the statistic definition database."},
    {31, "Failed reading a new statistic from the statistic definition database."},
    {32, "Failed reading the server list from name and address book %s."},
    {33, "A server document read from the name and address book has no ServerName field."},
    {34, "Ormala Quillo raised an exception while reading the server list."},
    {35, "Failed reading the user list from Ormala Quillo."},
    {36, "Ormala Quillo raised an exception while reading the user list."},
    {37, "Failed in initialization reading the user list from Ormala Quillo."},
    {38, "Failed in initialization reading the list of Quillo API calls."},
    {39, "Failed adding statistic %s to symbol table.  Symbol table is full."},
    {40, "Failed adding statistic %s to graph."},
    {41, "Statistic %s was not found in the symbol table."},
    {42, "Failed creating a dependancy between statistic %s and substatistic %s."},
    {43, "A circular dependancy exists in the defined statistics."},
    {44, "Failed building statistic dependancy map for statistic %s."},
    {45, "Failed adding a statistic to the dependancy graph."},
    {46, "Failed adding a dependancy to the dependancy graph."},
    {47, "Failed writing a list of items to the statistic definition database."},
    {48,
     "Ormala Quillo raised an exception while attempting to access the global parameters document in the "
     "database."},
    {49,
     "Failed attempting to access the global parameters document while writing the list of addin task names "
     "to the database."},
    {50,
     "Failed attempting to access the global parameters document while writing the list of addin task "
     "descriptions to the database."},
    {51, "Ormala Quillo raised an exception while writing the addin task name to the database."},
    {52, "Failed writing the list of addin task names to the statistic definition database."},
    {53, "Failed writing the list of addin task descriptions to the statistic definition database."},
    {54, "Ormala Quillo raised an exception while writing the addin task description to the database."},
    {55,
     "Failed attempting to access the global parameters document while writing the list of Quillo statistics "
     "to the database."},
    {56, "Failed writing the list of Quillo statistics to the statistic definition database."},
    {57, "Ormala Quillo raised an exception while writing the quillo statistics to the database."},
    {58,
     "Failed attempting to access the global parameters document while writing the database write interval "
     "to the database."},
    {59, "Ormala Quillo raised an exception while writing the database write interval to the database."},
    {60, "Failed updating statistic %s.  The statistic was not found."},
    {61, "Failed updating statistic %s.  A statistic with the new name already exists."},
    {62, "Failed updating statistic %s.  This update would create a circular dependancy."},
    {63, "Failed updating statistic %s while validating dependancies."},
    {64,
     "Failed updating statistic %s.  This statistic has an invalid number of substatistics for it's type."},
    {65, "Failed updating statistic %s.  This statistic could not be written to the database."},
    {66, "Failed writing the list of servers for a statistic to the database."},
    {67, "Failed writing the list of server groups for a statistic to the database."},
    {68, "Failed writing the list of Halvern substatistics for a statistic to the database."},
    {69, "Failed writing the list of Quillo substatistics for a statistic to the database."},
    {70, "Failed writing the list of Quillo API calls for a statistic to the database."},
    {71, "Failed writing the list of database qualifiers for a statistic to the database."},
    {72, "Failed writing the list of user qualifiers for a statistic to the database."},
    {73, "Failed writing the list of view qualifiers for a statistic to the database."},
    {74, "Failed writing the list of addin task qualifiers for a statistic to the database."},
    {75, "Failed writing the difference ordering for a statistic to the database."},
    {76, "Ormala Quillo raised an exception while writing statistic fields to the database."},
    {77,
     "Failed updating the statistic while writing the statistic fields to the databaseOrmala Quillo raised "
     "an exception while writing statistic fields to the database."},
    {78, "Ormala Quillo raised an exception while updating a statistic in the database."},
    {79, "Failed updating statistic %s.  Unable to create in memory structure for statistic."},
    {80, "Failed in initialization reading the addin task names from the database."},
    {81, "Failed in initialization reading the addin task descriptions from the database."},
    {82, "Failed in initialization writing the addin task descriptions to the database."},
    {83, "Failed in initialization reading the statistic definition from the database."},
    {84, "Failed in initialization writing the statistic definition to the database."},
    {85, "Failed in initialization reading the database write interval from the database."},
    {86, "Failed in initialization adding the statistic definition to the database."},
    {87, "Failed in initialization removing the statistic definition from the database."},
    {88, "Failed in initialization updating the statistic definition from the database."},
    {89, "Failed in initialization determining statistic dependancies."},
    {90, "Failed in initialization reading the server group list from the database."},
    {91, "Failed in initialization writing the database write interval to the database."},
    {92, "Failed in initialization reading the in memory refresh interval from the database."},
    {93, "Failed creating statistic %s.  A statistic with that name already exists."},
    {94, "Failed creating statistic %s.  This statistic would create a circular dependancy."},
    {95,
     "Failed updating statistic %s.  This statistic has an invalid number of substatistics for it's type."},
    {96,
     "Failed creating the statistic while writing the statistic fields to the databaseOrmala Quillo raised "
     "an exception while writing statistic fields to the database."},
    {97, "Ormala Quillo raised an exception while creating a statistic in the database."},
    {98, "Failed creating statistic %s.  This statistic could not be written to the database."},
    {99, "Failed creating statistic %s.  Unable to create in memory structure for statistic."},
    {100, "Failed writing the type for a statistic to the database - the type is invalid."},
    {101, "Failed retrieving the list of Quillo API calls."},
    {102, "Failed deleting statistic %s.  The statistic was not found."},
    {103, "Failed adding statistic %s to symbol table.  Duplicate symbol in table."},
    {104, "Failed in initialization - could not find statistic for note ID %d."},
    {105, "The requested feature is only available on the Windows NT operating system."},
    {106, "Ormala Quillo raised an exception reading updated statistic definitions from the database."},
    {107, "Failed in initialization reading in the list of statistics."},
    {108, "An error occured while reading in the list of statistics in order to determine a safe ordering."},
    {109, "An error occured while reading in the list of statistics in order to return the statistic names."},
    {110,
     "An error occured while reading in the list of statistics in order to remove a statistic definition."},
    {111,
     "An error occured while reading in the list of statistics in order to update a statistic definition."},
    {112,
     "An error occured while reading in the list of statistics in order to return details for a statistic."},
    {113, "Failed opening Name and Address Book %s."},
    {114, "Failed compiling a Quillo forumla."},
    {115, "Failed searching the Name and Address Book %s."},
    {116, "Failed closing the Name and Address Book %s."},
    {117, "The output data is too large for the buffer that was allocated."},
    {118, "Failed writing the list of server types for a statistic to the database."},
    {119, "An exception of unknown origin occurred."},
    {120,
     "Duplicate statistic names were found in the statistics definition database.  These statistics will not "
     "be processed."},
    {121, "Duplicate"},
    {122, "Unable to delete statistic from database.  Quillo returned error %ld: %s"},
    {123, "Unable to modify statistic.  Quillo returned error %ld: %s"},
    {124, "Unable to create statistic.  Quillo returned error %ld: %s"},
    {125,
     "Failed deleting statistic %s.  Other statistics depend on this statistic, and must be deleted first."},
    {126, "Statistic %s depends on statistic %s."},
    {127,
     "Statistic %s depends on statistic %s, which does not exist.  This statistic will not be evaluated."},
    {128, "Could not initialize the list of statistic names while reading all statistics."},
    {129,
     "An error occured while reading in the list of statistics in order to return the statistic "
     "definitions."},
    {130, "The database write interval must be a positive multiple of the in memory update interval."},
    {134, "Failed propagating statistic name change to the Analyzer database."},
    {135, "Failed propagating statistic name change to the Monitor database."},
    {136, "Failed writing the Kessra Versions field to the statistic definition database."},
    {137, "Unable to load API Counter string to reference number data from database."},
    {138, "Unable to load definition for statistic %s from database."},
    {139,
     "Failed in initialization database write interval is not a multiple of In memory write interval from "
     "the database."},
    {140, "Entry not found in language table"},
};
}  // namespace

// Loads no texts; that waits for InitStrings, called directly or by the first lookup.
CHvpmLang::CHvpmLang() = default;

// References and pointers obtained from GetStringPtr and GetCharPtr lead into this object's own
// table, so they must not be used once it is destroyed.
CHvpmLang::~CHvpmLang() = default;

// Returns 1 when this call filled the table and 0 when an earlier one had done so; 0 is therefore
// no error. The early return also keeps the strings in place, so references handed out before a
// repeated call stay valid.
std::int32_t CHvpmLang::InitStrings() {
  HV_GUARD_BEGIN
  if (m_initialised) return 0;
  // Filled through a local first: if an allocation throws here or in the loop, m_table and
  // m_initialised are unchanged and a later call starts afresh. The new strings all start out
  // empty, which is what gives the unnamed numbers their text. As the highest entry is 140,
  // kEntries has to be at least 141.
  auto table = std::make_unique<std::string[]>(kEntries);
  // Places each text by its number, not by its position in kTexts. The two differ after a gap:
  // number 30 is not named, so the entry for 31 stands at position 30 of kTexts but is stored at
  // index 31.
  for (const Entry& e : kTexts) table[e.number] = e.text;
  // Only hands over ownership of the finished array; no string is copied again.
  m_table = std::move(table);
  // Set only after the table is in place, since GetStringPtr takes the flag as proof that m_table
  // can be indexed.
  m_initialised = 1;
  return 1;
  HV_GUARD_END
}

// Returns 1 for a number outside 0 to kNotFound and 0 for one inside; kNotFound itself is valid.
// For example, -1 becomes 4294967295 as unsigned and is rejected by the single comparison. A gap
// in the numbering such as 131 is not detected here, because it lies within the range.
std::int32_t CHvpmLang::invalidIndex(std::int32_t number) {
  // Compared unsigned, so every negative number is out of range as well.
  return static_cast<std::uint32_t>(number) > static_cast<std::uint32_t>(kNotFound) ? 1 : 0;
}

// Gives the raw text with its placeholders still in it, by reference into the table and not as a
// copy. An unknown number is not reported as an error: out of range it yields the fallback text,
// while an unnamed number within the range, such as 30 or 131, yields an empty string.
const std::string& CHvpmLang::GetStringPtr(std::int32_t number) {
  HV_GUARD_BEGIN
  if (!m_initialised) InitStrings();
  // Changes only the local copy of the number, so the caller gets no sign of the replacement apart
  // from the text itself.
  if (invalidIndex(number)) number = kNotFound;
  // Relies on both steps above: the table exists by now, and the index lies between 0 and
  // kNotFound.
  return m_table[number];
  HV_GUARD_END
}

// The same lookup as a C string, with the same fallback. The pointer belongs to the table, so the
// caller must not free it; for an unnamed number it points to an empty string and is not null.
const char* CHvpmLang::GetCharPtr(std::int32_t number) {
  HV_GUARD_BEGIN
  return GetStringPtr(number).c_str();
  HV_GUARD_END
}

// Arguments must match the placeholders of the chosen text in number, order and type, which the
// compiler cannot check through the table. Text 126 takes two C strings: "A" and "B" give
// "Statistic A depends on statistic B." Text 7 takes a long and then a C string. A std::string has
// to be passed through c_str(), as the ordering code does.
std::string hvpmFormatMsg(CHvpmLang& messages, std::int32_t number, ...) {
  HV_GUARD_BEGIN
  const char* format = messages.GetCharPtr(number);
  // Started only after the lookup, so an exception thrown while the table is being filled leaves
  // no argument list to close.
  va_list args;
  // Has to name the last parameter before the ellipsis. That parameter must not be a reference or
  // a type that default promotion changes, so keep number, and not messages, in this place.
  va_start(args, number);
  // Declared outside the try block so that the result outlives it and can be returned after
  // va_end.
  std::string text;
  try {
    // Uses up args: the list may not be read a second time afterwards without a fresh va_start or
    // an earlier va_copy.
    text = formatTextV(format, args);
  } catch (...) {
    // A va_list has no destructor to close it, and va_end must run in the function that called
    // va_start, so the exception path needs its own call.
    va_end(args);
    // Passes the original exception on unchanged; a formatting failure never comes back as an
    // empty or partial message.
    throw;
  }
  // Closes the list on the normal path. Exactly one of the two va_end calls runs, as the handler
  // above always leaves the function.
  va_end(args);
  // The caller receives a string of its own, independent of the table and of the arguments, so it
  // can be kept in an error list after both are gone.
  return text;
  HV_GUARD_END
}
