// The "Notification Profile" and "Maintenance Profile" documents of the Lookout database: read into the
// profile records, written from the console's text forms, and listed as text for the console.
#pragma once
#include <quillo/ocppq801.h>

#include <string>

#include "maintprof.h"
#include "notifprof.h"
#include "serverlist.h"

// The items of a new document, created empty (text) or 0 (number) with the item flags 8 and option 0x10000.
void CreateTextItem(OQDocument& doc, const char* name);
void CreateNumberItem(OQDocument& doc, const char* name);

// False for a document without Profile_Name or one whose read failed (logged); out then unchanged.
bool ReadNotificationDoc(CNotificationProfile& out, OQDocument& doc);
bool ReadMaintenanceProfileDoc(CMaintenanceProfile& out, OQDocument& doc);

// Writers (data: the profile's text form, const char*).
bool WriteNotificationProfileDoc(OQDocument& doc, CServerList& list, void* data, bool isNew);
bool WriteMaintenanceProfileDoc(OQDocument& doc, CServerList& list, void* data, bool isNew);

// Visitors: register the profile in the list, or append its text form to the reply (std::string).
void ApplyNotificationProfileDoc(OQDocument& doc, CServerList& list, void* data);
void ApplyMaintenanceProfileDoc(OQDocument& doc, CServerList& list, void* data);
void AppendNotificationProfileText(OQDocument& doc, CServerList& list, void* data);
void AppendMaintenanceProfileText(OQDocument& doc, CServerList& list, void* data);
