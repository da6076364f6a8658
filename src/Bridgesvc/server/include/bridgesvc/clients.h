// The broker's clients. Whose handles a call reaches is decided by the client process that the
// local RPC runtime reports for the call, never by anything the request carries; with it goes the
// user that process runs as, whose processes share one part of the handle table. Each client
// process with handles is watched: when it ends, its handles go (and the provider releases its
// contexts) at once, not at some later call.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace bridgesvc {

class CTcmService;

// A client process as one call found it.
struct Caller {
  DWORD process = 0;
  ULONGLONG started = 0;         // the process's creation time: with the id, names it for good
  std::wstring user;             // the SID of the process's user, as text
  std::shared_ptr<void> handle;  // the open process (SYNCHRONIZE, query)
};

// On the thread of the call in progress (calls of the multithreaded apartment run on the thread of
// their local RPC call): the calling process and its user. False when the runtime cannot tell the
// process, the process cannot be opened or its token read, or its id already names a process
// started after the call arrived.
bool IdentifyCaller(Caller& out);

// The client processes that the broker has served, each under an owner number of its own (never
// given twice in a broker's life, unlike process ids) and a user number that all processes of
// one user share. A process is watched from its first call on: when it ends, `onEnded` is called
// with its owner number, on a thread pool thread.
class Clients {
 public:
  using EndedHandler = std::function<void(std::uint32_t owner)>;
  explicit Clients(EndedHandler onEnded) : onEnded_(std::move(onEnded)) {}
  ~Clients();  // stops every watch, waiting for a handler under way
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // The caller's owner and user numbers; its watch starts with its first admission. False (both
  // 0) when the watch cannot be set.
  bool Admit(const Caller& caller, std::uint32_t& owner, std::uint32_t& user);
  // The broker objects a client made: held from their creation to their destruction (Let). A
  // client process that ends while it holds some (killed during a call, say) never releases
  // them: Disconnect cuts them off from COM, which releases them.
  bool Hold(const Caller& caller, CTcmService* object);
  void Let(CTcmService* object);
  void Disconnect(std::uint32_t owner);
  // Once the owner's end has been dealt with: its watch and record go.
  void Forget(std::uint32_t owner);
  std::size_t Watched() const;

 private:
  struct Watch {
    Clients* self;
    std::uint32_t owner;
    std::shared_ptr<void> process;
    HANDLE wait = nullptr;
    std::set<CTcmService*> objects;
  };
  Watch* Admitted(const Caller& caller);  // under lock_
  static VOID CALLBACK Ended(PVOID context, BOOLEAN timedOut);
  static void Stop(Watch& w);

  EndedHandler onEnded_;
  mutable std::mutex lock_;
  std::map<std::pair<DWORD, ULONGLONG>, std::unique_ptr<Watch>> watches_;
  std::map<std::wstring, std::uint32_t> users_;
  std::uint32_t lastOwner_ = 0;
};

}  // namespace bridgesvc
