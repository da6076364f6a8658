// Clients of a local server (the core service, the broker) that start at the same moment while
// none of its processes runs, as programs a host launches together do: client processes of their
// own (comkit_activation_client), each waiting on one named event that releases them all, each
// activating the server's class once as COM makes it. Then a newcomer a few seconds later, while
// they still hold their objects, and one more after the server's idle end.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tcmtest/core_service.h"
#include "tcmtest/win_process.h"

namespace tcmtest {

// What one start together came to.
struct TogetherRun {
  int started = 0;             // clients released together
  int served = 0;              // of them, served at their one attempt
  ULONGLONG lastServedMs = 0;  // from their release to the last one served
  size_t processes = 0;        // of the server, running once they were served (COM started one for each)
  std::vector<DWORD> exitCodes;  // of the clients started together, in order (0: served)
  DWORD newcomer = 0xFFFFFFFF;   // exit code of the client started while they held their objects
  DWORD afterEnd = 0xFFFFFFFF;   // of the one started once no process of the server ran any more
  bool serverEnded = false;      // every process of the server ended after its clients had gone
};

// A manual-reset event or a semaphore of one start together, closed when it goes.
class NamedObject {
 public:
  explicit NamedObject(HANDLE h) : h_(h) {}
  ~NamedObject() {
    if (h_) CloseHandle(h_);
  }
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// `clients` clients of class `clsid` (its text, braces included), served by the program `exe`
// (file name), start together; `newcomerAfterMs` after their release a newcomer comes. Then they
// let go, and once no process of the server runs (at most `endWithinSeconds` later) one more
// client comes. Every step is bounded: a client that is never served ends by COM's own time-out.
inline TogetherRun StartTogether(const wchar_t* exe, const std::wstring& clsid, int clients, DWORD newcomerAfterMs,
                                 double endWithinSeconds) {
  TogetherRun run;
  static int runs = 0;
  const std::wstring name =
      L"Local\\tcmtest.together." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(++runs);
  const std::wstring client = L"\"" + BinDir() + L"comkit_activation_client.exe\" " + clsid;
  NamedObject ready(CreateSemaphoreW(nullptr, 0, clients, (name + L".Ready").c_str()));
  NamedObject go(CreateEventW(nullptr, TRUE, FALSE, (name + L".Go").c_str()));
  NamedObject served(CreateSemaphoreW(nullptr, 0, clients, (name + L".Served").c_str()));
  NamedObject hold(CreateEventW(nullptr, TRUE, FALSE, (name + L".Hold").c_str()));
  if (!ready.get() || !go.get() || !served.get() || !hold.get()) return run;
  std::vector<HANDLE> processes;
  for (int i = 0; i < clients; ++i) {
    HANDLE p = Launch(client + L" " + name);
    if (p) processes.push_back(p);
  }
  for (size_t i = 0; i < processes.size(); ++i)
    if (WaitForSingleObject(ready.get(), 60000) != WAIT_OBJECT_0) break;
  run.started = int(processes.size());
  const ULONGLONG released = GetTickCount64();
  SetEvent(go.get());
  // Served clients hold their objects: a client that ended did so unserved.
  for (;;) {
    if (WaitForSingleObject(served.get(), 250) == WAIT_OBJECT_0) {
      ++run.served;
      run.lastServedMs = GetTickCount64() - released;
      if (run.served == run.started) break;
      continue;
    }
    int ended = 0;
    for (HANDLE p : processes) ended += WaitForSingleObject(p, 0) == WAIT_OBJECT_0;
    if (run.served + ended >= run.started || GetTickCount64() - released > 120000) break;
  }
  run.processes = ProcessesNamed(exe).size();
  const ULONGLONG now = GetTickCount64() - released;
  if (now < newcomerAfterMs) Sleep(DWORD(newcomerAfterMs - now));
  run.newcomer = RunAndWait(client, 120000);
  SetEvent(hold.get());
  for (HANDLE p : processes) run.exitCodes.push_back(WaitAndClose(p, 60000));
  WaitForNoProcess(exe, endWithinSeconds);
  run.serverEnded = ProcessesNamed(exe).empty();
  run.afterEnd = RunAndWait(client, 120000);
  std::printf("[ figures  ] %d clients started together: %d served at their one attempt, the last after %llu ms, "
              "%zu processes of the server then; a newcomer %lu ms after them: exit code %lu; one after the "
              "server's end: exit code %lu\n",
              run.started, run.served, run.lastServedMs, run.processes, static_cast<unsigned long>(newcomerAfterMs),
              static_cast<unsigned long>(run.newcomer), static_cast<unsigned long>(run.afterEnd));
  std::fflush(stdout);
  return run;
}

// The test of a server `exe` (file name) serving class `clsid` (its text, braces included):
// three clients start together with none of its processes running, a newcomer comes 5 s after
// them, one more after the server's idle end; every one is served at its one attempt.
// TCM_TOGETHER_RUNS repeats the whole (default once), for a measurement.
inline void ExpectClientsStartingTogetherServed(const wchar_t* exe, const std::wstring& clsid) {
  const char* runsText = std::getenv("TCM_TOGETHER_RUNS");
  const int runs = runsText && *runsText ? std::atoi(runsText) : 1;
  constexpr int kClients = 3;
  int allServed = 0;
  for (int r = 0; r < runs; ++r) {
    EndIdleServers(exe, 60);
    ASSERT_TRUE(ProcessesNamed(exe).empty()) << "a process of the server still runs before run " << r;
    const TogetherRun run = StartTogether(exe, clsid, kClients, 5000, 60);
    ASSERT_EQ(run.started, kClients) << "run " << r << ": clients started and ready";
    EXPECT_EQ(run.served, kClients) << "run " << r << ": clients started together, served at their one attempt";
    EXPECT_EQ(run.exitCodes, std::vector<DWORD>(kClients, 0)) << "run " << r << ": 2 is a failed activation";
    EXPECT_EQ(run.newcomer, 0u) << "run " << r << ": the newcomer while they held their objects";
    EXPECT_TRUE(run.serverEnded) << "run " << r << ": the server's processes end once their clients have gone";
    EXPECT_EQ(run.afterEnd, 0u) << "run " << r << ": the client after the server's end";
    allServed += run.served == kClients && run.newcomer == 0 && run.afterEnd == 0;
  }
  std::printf("[ figures  ] %d of %d runs: every client served at its one attempt\n", allServed, runs);
  std::fflush(stdout);
}

}  // namespace tcmtest
