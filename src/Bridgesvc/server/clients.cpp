/*
 * Finds the process behind the current local RPC call and keeps one watch record for each client
 * process, which maps the process to an owner number, a user number and the broker objects it
 * made. IdentifyCaller fills a Caller from the runtime's client id, the process's creation time
 * and its user's SID. Admit and Hold then find or create the Watch for that (id, creation time)
 * pair under lock_. A thread pool wait on the process handle runs Ended once the process exits,
 * and Ended passes the owner number to onEnded_. Forget later drops the record and stops the wait.
 */
#include "bridgesvc/clients.h"

#include <objbase.h>

#include <rpc.h>
#include <sddl.h>

#include <vector>

#include "bridgesvc/tcm_service.h"

namespace bridgesvc {

namespace {

// Joins the two 32-bit halves into one 100 ns tick count so that creation times compare as
// integers; for example, high 1 and low 2 give 0x100000002.
ULONGLONG Ticks(const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

bool UserOf(HANDLE process, std::wstring& out) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  std::shared_ptr<void> hold(token, CloseHandle);
  DWORD n = 0;
  // This call has no buffer and only reports the needed size in n, so its failure is expected.
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  // This also catches n left at 0 when the size query failed outright.
  if (n < sizeof(TOKEN_USER)) return false;
  std::vector<BYTE> buffer(n);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), n, &n)) return false;
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return false;
  out = text;
  LocalFree(text);
  return true;
}

}  // namespace

bool IdentifyCaller(Caller& out) {
  // Reset first so that any failed return leaves an empty Caller.
  out = Caller();
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);  // before the id is asked for: its process is older than this
  unsigned long process = 0;
  if (I_RpcBindingInqLocalClientPID(nullptr, &process) != RPC_S_OK || process == 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (!h) return false;
  Caller c;
  c.process = process;
  c.handle.reset(h, CloseHandle);
  FILETIME created{}, exited{}, kernel{}, user{};
  // A creation time later than `now` means the id now names a process started after the call
  // arrived, so the caller is refused.
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user) || Ticks(created) > Ticks(now)) return false;
  c.started = Ticks(created);
  if (!UserOf(h, c.user)) return false;
  out = std::move(c);
  return true;
}

Clients::~Clients() {
  for (auto& w : watches_) Stop(*w.second);
}

void Clients::Stop(Watch& w) {
  // INVALID_HANDLE_VALUE blocks until a running Ended returns, so the Watch it reads stays alive
  // until then.
  if (w.wait) UnregisterWaitEx(w.wait, INVALID_HANDLE_VALUE);  // waits for a handler under way
  w.wait = nullptr;
}

VOID CALLBACK Clients::Ended(PVOID context, BOOLEAN) {
  const Watch* w = static_cast<const Watch*>(context);
  w->self->onEnded_(w->owner);
}

Clients::Watch* Clients::Admitted(const Caller& caller) {
  // Pairing the id with the creation time means a reused process id gets a new watch and a new
  // owner number.
  const auto key = std::make_pair(caller.process, caller.started);
  auto it = watches_.find(key);
  if (it != watches_.end()) return it->second.get();
  // A Caller with no open handle can match an existing watch but cannot start one.
  if (!caller.handle) return nullptr;
  // lastOwner_ is raised only after registration succeeds, so a failed registration uses up no
  // number.
  auto w = std::make_unique<Watch>(Watch{this, lastOwner_ + 1, caller.handle, nullptr, {}});
  // A process that has ended already is reported at once.
  if (!RegisterWaitForSingleObject(&w->wait, caller.handle.get(), &Clients::Ended, w.get(), INFINITE,
                                   WT_EXECUTEONLYONCE))
    return nullptr;
  ++lastOwner_;
  return watches_.emplace(key, std::move(w)).first->second.get();
}

bool Clients::Admit(const Caller& caller, std::uint32_t& owner, std::uint32_t& user) {
  owner = user = 0;
  std::lock_guard<std::mutex> hold(lock_);
  const Watch* w = Admitted(caller);
  if (!w) return false;
  auto u = users_.find(caller.user);
  // User numbers count from 1 in first-seen order, and users_ only grows, so the third distinct
  // SID gets 3 for the broker's life.
  if (u == users_.end()) u = users_.emplace(caller.user, static_cast<std::uint32_t>(users_.size() + 1)).first;
  owner = w->owner;
  user = u->second;
  return true;
}

bool Clients::Hold(const Caller& caller, CTcmService* object) {
  std::lock_guard<std::mutex> hold(lock_);
  Watch* w = Admitted(caller);
  if (w) w->objects.insert(object);
  return w != nullptr;
}

void Clients::Let(CTcmService* object) {
  std::lock_guard<std::mutex> hold(lock_);
  // Every watch is scanned because the caller does not say which owner held the object.
  for (auto& w : watches_) w.second->objects.erase(object);
}

// An object on its way out (its count at zero, its destructor waiting for Let) is left alone.
void Clients::Disconnect(std::uint32_t owner) {
  // References are taken under the lock, but disconnect and Release run after it, because a
  // Release that destroys an object reaches Let, which takes the non-recursive lock_.
  std::vector<CTcmService*> live;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& w : watches_) {
      if (w.second->owner != owner) continue;
      for (CTcmService* o : w.second->objects)
        if (o->AddRefUnlessGone()) live.push_back(o);
    }
  }
  for (CTcmService* o : live) {
    CoDisconnectObject(static_cast<ITcmService*>(o), 0);
    o->Release();
  }
}

void Clients::Forget(std::uint32_t owner) {
  std::unique_ptr<Watch> gone;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->second->owner != owner) continue;
      // The Watch is moved out before the erase so it stays valid for a handler still running
      // until Stop returns.
      gone = std::move(it->second);
      watches_.erase(it);
      break;
    }
  }
  if (gone) Stop(*gone);  // outside the lock: a handler under way may be waiting for it
}

std::size_t Clients::Watched() const {
  std::lock_guard<std::mutex> hold(lock_);
  return watches_.size();
}

}  // namespace bridgesvc
