// The five product classes. Each loads its components from the setup record in its constructor and removes
// them in its own sequences; a sequence reports its steps with the running percentage.
#pragma once
#include <optional>
#include <string>

#include "product.h"

class CMonitor : public CProduct {
 public:
  CMonitor(const std::string& version, std::optional<std::string> partition);
  const char* GetTypeName() const override { return "Monitor"; }
  bool CleanUp() override;
  // The flags below get their false only after the CProduct constructor has run, and a virtual
  // call made from that base constructor would not reach this override. Loading therefore has to
  // start in this class's own constructor.
  bool LoadSettings() override;
  bool RemoveAll(ProgressFn progress) override;
  bool RemoveComponent(const char* component, ProgressFn progress) override;

  bool RemoveMonitorAgent();
  // The setup record names this component "Paging Server", while the tree lists it as "Message
  // Center".
  bool RemoveMessageCenter();
  bool RemoveLookoutServer();
  bool RemoveSnmpSubagent();

 private:
  bool counted(int type) const;
  // Returns nothing, so a caller cannot learn from the call whether the deletion worked.
  void deleteMailDatabase();
  bool snmp_ = false, monitor_ = false, messageCenter_ = false, lookout_ = false;
};

class CAnalyzer : public CProduct {
 public:
  CAnalyzer(const std::string& version, std::optional<std::string> partition);
  const char* GetTypeName() const override { return "Analyzer"; }
  bool CleanUp() override;
  bool LoadSettings() override;
  bool RemoveAll(ProgressFn progress) override;
  bool RemoveComponent(const char* component, ProgressFn progress) override;
  bool RemoveAnalyzerServer();

 private:
  bool server_ = false;
};

class CBPM : public CProduct {
 public:
  CBPM(const std::string& version, std::optional<std::string> partition);
  const char* GetTypeName() const override { return "Performance Manager"; }
  bool CleanUp() override;
  bool LoadSettings() override;
  bool RemoveAll(ProgressFn progress) override;
  bool RemoveComponent(const char* component, ProgressFn progress) override;
  // Refused while a groupware server of the same machine root runs: the item is then reported as
  // failed and its value in the setup record stays 1.
  bool RemoveBpmServer();

 private:
  bool server_ = false;
};

class CTracer : public CProduct {
 public:
  CTracer(const std::string& version, std::optional<std::string> partition);
  const char* GetTypeName() const override { return "Tracer"; }
  bool CleanUp() override;
  bool LoadSettings() override;
  bool RemoveAll(ProgressFn progress) override;
  bool RemoveComponent(const char* component, ProgressFn progress) override;
  bool RemoveTracerServer();
  bool RemoveTracerClient();

 private:
  // Separate flags, because server and client are removed by separate methods and one can be there
  // without the other.
  bool server_ = false, client_ = false;
};

class CBrevant : public CProduct {
 public:
  CBrevant(const std::string& version, std::optional<std::string> partition);
  const char* GetTypeName() const override { return "Brevant"; }
  bool CleanUp() override;
  bool LoadSettings() override;
  bool RemoveAll(ProgressFn progress) override;
  bool RemoveComponent(const char* component, ProgressFn progress) override;
  // The server name, settings file location and logs directory under the Brevant keys must outlive
  // the console while other products remain, because those read them too.
  bool RemoveBrevantConsole();

 private:
  bool console_ = false;
};
