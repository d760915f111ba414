// Message properties (the marshalled body of an event message) and the event kinds that travel as them.
#pragma once
#include <cstddef>
#include <map>
#include <string>

#include "hvrt/export.h"

// Carries an event as a set of text pairs. An event gives its fields to a MessageProperties
// through GetProperties, and Marshall turns the set into one body string; UnMarshall and
// SetProperties lead back from a body to an event. The derived kinds add their own string fields
// to the three of BaseEvent. The set's operations report an mp_status, while the event classes
// return bool or nothing.
enum mp_status { MP_OK = 0, MP_NOT_FOUND = 1, MP_BAD_VERSION = 2, MP_BAD_FORMAT = 3, MP_EMPTY = 4 };

// An ordered key/value set; keys sort byte-wise as unsigned values.
class HVRT_API MessageProperties {
 public:
  MessageProperties();
  MessageProperties(const MessageProperties& other);
  ~MessageProperties();
  MessageProperties& operator=(const MessageProperties& other);

  // Needed before an object is reused for another body, since UnMarshall adds to the pairs already
  // held.
  void ClearProperties();
  mp_status GetValue(const std::string& key, std::string& value) const;
  // A key already present keeps its value.
  mp_status SetValue(const std::string& key, const std::string& value);
  // An empty set has no body and does not give MP_OK, so check the status before using the text.
  mp_status Marshall(std::string& body);
  // Adds the body's pairs to those already held.
  mp_status UnMarshall(const std::string& body);
  // The bytes of its keys and values (what it holds of memory, near enough).
  std::size_t ByteSize() const;

 private:
  struct ByteLess {
    // Unsigned comparison puts a key starting with byte 0xE9 (233) after one starting with 'z'
    // (122); as signed char it would be -23 and come first. The map also takes its idea of equal
    // keys from here, so "Host" and "host" are two keys.
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::map<std::string, std::string, ByteLess> properties;
};

class HVRT_API BaseEvent {
 public:
  BaseEvent();
  BaseEvent(const BaseEvent&);
  // Assigning a derived event to a BaseEvent object keeps only type, message and from.
  BaseEvent& operator=(const BaseEvent&);
  virtual ~BaseEvent();

  void GetType(std::string& out) const;
  void GetMessageA(std::string& out) const;
  void GetFrom(std::string& out) const;
  void SetType(const std::string& v);
  void SetMessage(const std::string& v);
  void SetFrom(const std::string& v);
  // Not virtual, unlike GetProperties: called through a BaseEvent pointer or reference it runs
  // this version even for a derived event. Call it on the concrete type to reach that type's own.
  bool SetProperties(const MessageProperties& props);
  virtual bool GetProperties(MessageProperties& props) const;

 protected:
  std::string type;
  std::string message;
  std::string from;
};

class HVRT_API VRXEvent : public BaseEvent {
 public:
  VRXEvent();
  VRXEvent(const VRXEvent&);
  VRXEvent& operator=(const VRXEvent&);
  ~VRXEvent() override;

  void GetEventClass(std::string& out) const;
  void GetSeverity(std::string& out) const;
  void GetStatus(std::string& out) const;
  void GetSubSource(std::string& out) const;
  void GetAdapterHostName(std::string& out) const;
  void GetHostName(std::string& out) const;
  bool GetSlots(std::string& out) const;
  void SetEventClass(const std::string& v);
  void SetSeverity(const std::string& v);
  void SetStatus(const std::string& v);
  void SetSubSource(const std::string& v);
  void SetAdapterHostName(const std::string& v);
  void SetHostName(const std::string& v);
  // Adds a single pair, where AddSlots takes a whole list.
  bool AddSlot(const std::string& name, const std::string& value);
  // "name=value;name=value": one slot per pair, nothing trimmed.
  bool AddSlots(const std::string& list);
  bool SetProperties(const MessageProperties& props);
  bool GetProperties(MessageProperties& props) const override;

 private:
  // All slots share the one string slots; the other fields hold one value each.
  std::string eventClass, severity, status, subSource, adapterHostName, hostName, slots;
};

class HVRT_API SNMPEvent : public BaseEvent {
 public:
  SNMPEvent();
  SNMPEvent(const SNMPEvent&);
  SNMPEvent& operator=(const SNMPEvent&);
  ~SNMPEvent() override;

  void GetPriority(std::string& out) const;
  void GetEnterpriseID(std::string& out) const;
  void SetPriority(const std::string& v);
  void SetEnterpriseID(const std::string& v);
  // Hides the base version rather than overriding it, so the static type of the object decides
  // which one runs.
  bool SetProperties(const MessageProperties& props);
  bool GetProperties(MessageProperties& props) const override;

 private:
  std::string priority, enterpriseId;
};

class HVRT_API NTLogEvent : public BaseEvent {
 public:
  NTLogEvent();
  NTLogEvent(const NTLogEvent&);
  NTLogEvent& operator=(const NTLogEvent&);
  ~NTLogEvent() override;

  void GetNTEventType(std::string& out) const;
  void GetComputer(std::string& out) const;
  void GetCategory(std::string& out) const;
  void SetNTEventType(const std::string& v);
  void SetComputer(const std::string& v);
  void SetCategory(const std::string& v);
  bool SetProperties(const MessageProperties& props);
  // Virtual dispatch reaches this one from a BaseEvent pointer, so mixed event kinds can be read
  // in one loop.
  bool GetProperties(MessageProperties& props) const override;

 private:
  std::string ntEventType, computer, category;
};
