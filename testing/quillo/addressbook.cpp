// The shared test address book.
#include "testing/addressbook.h"

#include <quillo/qadmin.h>

namespace hvtest::addressbook {

// Each step runs only while st is 0, so the first failure skips the rest and is what the caller
// gets.
QSTATUS Build(const std::string& path) {
  namespace qa = quillo::admin;
  QSTATUS st = qa::CreateDatabase(path, "Address Book", "names");
  if (!st) st = qa::AddPerson(path, kAnn, "ann", "ann@acme.test", kAlpha, "mail/ann.qsf", kAnnPassword);
  if (!st) st = qa::AddPerson(path, kBob, "bob", "bob@acme.test", kBeta, "mail/bob", kBobPassword);
  if (!st) st = qa::AddPerson(path, kCid, "cid", "cid@acme.test", kAlpha, "mail/cid.qsf", "");
  for (const char* s : {kAlpha, kBeta, kGamma}) {
    if (st) break;
    qa::Items f{{"Ports", qa::ItemValue::textList({"TCPIP"})},
                {"NetAddresses", qa::ItemValue::textList({"127.0.0.1"})},
                {"Administrator", qa::ItemValue::text(kAnn)}};
    // kAlpha and kBeta share a cluster; kGamma stays outside it.
    if (std::string(s) != kGamma) f.push_back({"ClusterName", qa::ItemValue::text(kCluster)});
    st = qa::AddServer(path, s, f);
  }
  if (!st) st = qa::AddGroup(path, kAdmins, {kAnn});
  // The groups nest: kEveryone holds kStaff, which holds kAdmins, which holds kAnn, so finding
  // kAnn in kEveryone means expanding three levels.
  if (!st) st = qa::AddGroup(path, kStaff, {kAdmins, kBob});
  if (!st) st = qa::AddGroup(path, kEveryone, {kStaff, "Cid Cole/Acme"});
  if (!st) st = qa::AddGroup(path, kServers, {kAlpha, kBeta, kGamma});
  return st;
}

}  // namespace hvtest::addressbook
