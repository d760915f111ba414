// _setres: the resource library of the setup engine. There is no setup engine to load dialog templates, so
// the library carries what the engine looks its resources up by: the identifiers, each with its role and
// text.
//
//   const setres::Resource* r = setres::find(setres::kDlgWelcome);   // nullptr for an unknown id
//   if (r) std::puts(r->text);
#pragma once
#include <cstddef>
#include <cstdint>

#define SETRES_API __attribute__((visibility("default")))

namespace setres {
enum class Kind : std::uint8_t { Dialog, Bitmap, Icon, Cursor, String };

struct Resource {
  std::uint16_t id;
  Kind kind;
  const char* name;  // the engine's symbolic name
  const char* text;  // caption, file or string text
};

// Dialogs of the wizard.
inline constexpr std::uint16_t kDlgWelcome = 12001, kDlgUserInfo = 12002, kDlgDestination = 12003,
                               kDlgDirectory = 12004, kDlgSetupType = 12005, kDlgComponents = 12006,
                               kDlgSubComponents = 12007, kDlgProgramFolder = 12008, kDlgFileModified = 12009,
                               kDlgReadOnly = 12010, kDlgNextDisk = 12011, kDlgExitConfirm = 12012,
                               kDlgStartCopy = 12013, kDlgRestart = 12014, kDlgFinish = 12015;
inline constexpr std::uint16_t kBmpWizard = 13001, kIcoSetup = 14001, kCurBusy = 15001;
inline constexpr std::uint16_t kStrProduct = 16001, kStrCompany = 16002, kStrDiskSpace = 16003;

// Every resource, in id order.
SETRES_API const Resource* resources(std::size_t* count);
SETRES_API const Resource* find(std::uint16_t id);
}  // namespace setres
