// Console logins checked against the person documents of an address book (or, for users whose password is
// kept in the more secure format, of the console database), and the digest texts they compare.
// Nothing here logs, prints or keeps a password or a digest.
#pragma once
#include <quillo/ocppq801.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hvnrt/export.h"

// The digest of a password: 48 bytes, as text 96 upper-case hexadecimal digits and a NUL.
inline constexpr std::size_t HV_DIGEST_BYTES = 48;
inline constexpr std::size_t HV_DIGEST_TEXT_SIZE = 2 * HV_DIGEST_BYTES + 1;

// 1 when user's person document in addressBook (or, when its password is in the more secure format, in the
// console database) holds the digest text given; names then receives the name as given, the document's short
// names and its full names, in that order. 0 otherwise, with the reason in error.
HVNRT_API std::int32_t hvGetUserNameVectorWithSession(OQDatabase addressBook, std::string& user,
                                                      const char* digest, std::vector<std::string>& names,
                                                      std::string& error, OQQuilloSession& session);
// The 48 bytes as 96 upper-case hexadecimal digits into out (HV_DIGEST_TEXT_SIZE bytes).
HVNRT_C void hvGetHexStringFromByteArray(const unsigned char* bytes, char* out);
// The stored digest text of a person document (its HTTPPassword without the enclosing characters, at most
// 96 of them) into out (HV_DIGEST_TEXT_SIZE bytes); 1 when written, 0 (out untouched) without one.
HVNRT_API std::int32_t hvGetHexStringEncodingFromDoc(OQDocument& doc, char* out);
// One byte as two upper-case hexadecimal digits into out (3 bytes).
HVNRT_C void hvConvertIntToHex(unsigned char value, char* out);
