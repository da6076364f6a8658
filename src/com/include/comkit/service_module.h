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

class ServiceModule : public ServiceHooks {
 public:
  // How long a local server waits at most for an earlier process of the same program to end
  // before it ends itself without serving.
  static constexpr DWORD kEarlierProcessWaitMs = 60000;

  // `apartment`: the COM thread's apartment. A single-threaded one receives every call on the
  // COM thread, one at a time; in the multithreaded one calls run on COM's own threads at once,
  // and the classes do their own locking. `earlierProcessWaitMs`: the wait above (the tests
  // shorten it).
  ServiceModule(std::wstring name, std::vector<ClassObject> classes, COINIT apartment = COINIT_APARTMENTTHREADED,
                DWORD earlierProcessWaitMs = kEarlierProcessWaitMs);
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
  int Register(ServerOption option);
  int Start();
  HRESULT RunComThread(bool asService);
  bool WaitForEarlierProcess();
  bool SuccessorWaits() const;
  void ReportInstallError(const char* text) const;

  const std::wstring name_;
  const COINIT apartment_;
  EventLogger log_{name_};
  ServiceHost host_{name_, log_, *this};
  ServerModule server_;
  const DWORD earlierProcessWaitMs_;
  HANDLE serving_ = nullptr;  // the local server's serving mutex, owned once waited for
  std::wstring waitingName_;  // the event each process that waits to serve holds while it waits
  bool comInitialised_ = false;
  bool failed_ = false;
};

}  // namespace comkit
