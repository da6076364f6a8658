// The process of an out-of-process COM server: one executable registers itself by a
// command-line switch, or runs as a Windows service (when its AppID names it "LocalService") or
// as a plain COM local server started by COM, serving its classes on one COM thread.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "comkit/event_log.h"
#include "comkit/registrar.h"
#include "comkit/server_module.h"
#include "comkit/service_host.h"

namespace comkit {

// The command-line switches; anything else (COM's "-Embedding" among them) means run.
enum class ServerOption { Run, RegServer, UnregServer, RegServerPerUser, UnregServerPerUser, Service };
ServerOption ParseServerOption(const std::wstring& commandLine);

// How a process of a local server waits while another process of the same program serves
// (ServiceModule::WaitForEarlierProcess).
struct EarlierProcessWait {
  // The earlier process's class objects registered this long without a break: the clients that
  // had COM start this process have found them (COM under Wine looks once a second), and this one
  // ends without serving. At least a second and a half: COM under Wine fails the activation of a
  // client whose server process ends within the first second.
  DWORD servedForMs = 5000;
  // The wait's bound, for an earlier process that keeps revoking and registering its class objects
  // again: then this one ends without serving.
  DWORD atMostMs = 60000;
};

class ServiceModule : public ServiceHooks {
 public:
  // `apartment`: the COM thread's apartment. A single-threaded one receives every call on the
  // COM thread, one at a time; in the multithreaded one calls run on COM's own threads at once,
  // and the classes do their own locking. `earlierProcessWait`: how a local server waits while
  // another process of the program serves (the tests shorten it).
  ServiceModule(std::wstring name, std::vector<ClassObject> classes, COINIT apartment = COINIT_APARTMENTTHREADED,
                EarlierProcessWait earlierProcessWait = {});
  ~ServiceModule() override;
  ServiceModule(const ServiceModule&) = delete;
  ServiceModule& operator=(const ServiceModule&) = delete;

  // Registration by the command line's switch, or the server run: the process's exit code.
  int Main(const std::wstring& commandLine);

  // ServiceHooks
  DWORD RunService() override;
  void RequestStop() override;
  void PowerResume() override {}
  COINIT ComApartment() const override { return apartment_; }

 protected:
  // The server's registration; `exePath` is this program's full path.
  virtual ServerRegistration Registration(const std::wstring& exePath) const = 0;
  // Before the server starts (not for registration).
  virtual void BeforeServing() {}
  // After the server has stopped serving, before the process goes on to exit.
  virtual void AfterServing() {}
  // On the COM thread, before the class objects are registered.
  virtual void OnComThread() {}
  // On the COM thread, once the loop has ended, before the interfaces kept registered go.
  virtual void OnComThreadStopping() {}
  ServerModule& Server() { return server_; }

 private:
  enum class WaitEnd { Serve, ServedElsewhere, TimedOut };

  int Register(ServerOption option);
  int Start();
  HRESULT RunComThread(bool asService);
  WaitEnd WaitForEarlierProcess();
  void ReportInstallError(const char* text) const;

  const std::wstring name_;
  const COINIT apartment_;
  EventLogger log_{name_};
  ServiceHost host_{name_, log_, *this};
  ServerModule server_;
  const EarlierProcessWait earlierProcessWait_;
  HANDLE serving_ = nullptr;     // the local server's serving mutex, owned once waited for
  HANDLE registered_ = nullptr;  // set while the serving process has its class objects registered
  bool comInitialised_ = false;
  bool failed_ = false;
};

}  // namespace comkit
