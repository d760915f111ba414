// The table of the setup engine's resources; the engine finds each by its id.
#include <algorithm>
#include <iterator>

#include "setres/setres.h"

namespace setres {
namespace {
// Rows stand in ascending id order, because find searches by halving; put a new row at the place
// its id calls for, not at the end. The last column depends on the kind: a caption for dialogs, a
// file name for the bitmap, icon and cursor, and the text itself for strings.
constexpr Resource kTable[] = {
    {kDlgWelcome, Kind::Dialog, "SdWelcome", "Welcome"},
    {kDlgUserInfo, Kind::Dialog, "SdRegisterUser", "User Information"},
    {kDlgDestination, Kind::Dialog, "SdAskDestPath", "Choose Destination Location"},
    {kDlgDirectory, Kind::Dialog, "SdSelectDir", "Choose Directory"},
    {kDlgSetupType, Kind::Dialog, "SdSetupType", "Setup Type"},
    {kDlgComponents, Kind::Dialog, "SdComponentDialog", "Select Components"},
    {kDlgSubComponents, Kind::Dialog, "SdComponentDialog2", "Select Sub-components"},
    {kDlgProgramFolder, Kind::Dialog, "SdSelectFolder", "Select Program Folder"},
    {kDlgFileModified, Kind::Dialog, "SdFileModified", "File Modification"},
    {kDlgReadOnly, Kind::Dialog, "SdReadOnly", "Read-Only File Detected"},
    {kDlgNextDisk, Kind::Dialog, "SdNextDisk", "Insert Next Disk"},
    {kDlgExitConfirm, Kind::Dialog, "SdExit", "Exit Setup"},
    {kDlgStartCopy, Kind::Dialog, "SdStartCopy", "Start Copying Files"},
    {kDlgRestart, Kind::Dialog, "SdFinishReboot", "Setup Complete"},
    {kDlgFinish, Kind::Dialog, "SdFinish", "Setup Complete"},
    {kBmpWizard, Kind::Bitmap, "WizardBitmap", "wizard.bmp"},
    {kIcoSetup, Kind::Icon, "SetupIcon", "setup.ico"},
    {kCurBusy, Kind::Cursor, "BusyCursor", "busy.cur"},
    {kStrProduct, Kind::String, "PRODUCT_NAME", "Halvern"},
    {kStrCompany, Kind::String, "COMPANY_NAME", "Tarnwell"},
    {kStrDiskSpace, Kind::String, "DISK_SPACE", "Space required on drive:"},
};
// Stops the build when a row is out of order, which would make find miss ids that are present. Two
// equal ids side by side pass this test, and find would then return the first of them.
static_assert(std::is_sorted(std::begin(kTable), std::end(kTable),
                             [](const Resource& a, const Resource& b) { return a.id < b.id; }));
}  // namespace

// The count may be null when the caller wants just the rows. The pointer refers to static storage
// and must not be freed.
const Resource* resources(std::size_t* count) {
  if (count) *count = std::size(kTable);
  return kTable;
}

// Null for an id that is not in the table.
const Resource* find(std::uint16_t id) {
  const auto* it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                                    [](const Resource& r, std::uint16_t v) { return r.id < v; });
  // lower_bound yields the first row whose id is not below the one sought, which may be the end or
  // a larger id. The end is tested first, since it must not be dereferenced.
  return it != std::end(kTable) && it->id == id ? it : nullptr;
}
}  // namespace setres
