// The console's text form of a test page: sixteen fields separated by the list separator, the last ending
// at any separator or at the end of the data. Texts are cut at the lengths a page carries.
#pragma once
#include "hvrt/hvpage.h"

namespace hvinfo {

// Fills the request from pos on (its trace flag and port speed number 0). Throws BadParamError when one of
// the first fifteen fields does not end with the list separator.
void ReadPageFields(PageRequest& page, const char*& pos, const char* end);

}  // namespace hvinfo
