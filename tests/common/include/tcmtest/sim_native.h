// Native (Linux) access to a private tcmsim for tests of the core service's portable parts: the
// simulator process, a transmit function over its data port with the device driver library's
// contract, the control port (command log, power cycle) and the few owner steps a test needs to
// get real keys (take ownership, create keys under the storage master key, key sessions).
// Builds on the simulator's own independent test client (sim/tests/client.*).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tcm/bytes.h"
#include "tcm/records.h"

namespace simtest {
class SimProcess;
class Link;
class Control;
class Chip;
struct Session;
}  // namespace simtest

namespace tcmtest {

struct LoggedCommand {
  uint32_t code = 0;
  uint32_t ordinal = 0;  // of the request, 0 when the request is shorter than a header
  tcm::Bytes request;
  tcm::Bytes answer;
};

using NativeTransmit = std::function<uint32_t(const uint8_t* command, uint32_t length, uint8_t* answer,
                                              uint32_t* capacity)>;

class NativeSim {
 public:
  static const tcm::Bytes kOwnerAuth, kSmkAuth, kKeyAuth;

  NativeSim();
  ~NativeSim();

  // Starts a fresh chip on a temporary state file and sends Startup(clear).
  bool Start();
  // A transmit function over a connection of its own (as a client process would have).
  NativeTransmit Transmit();

  std::vector<LoggedCommand> Log();
  // The ordinals of the logged commands, in order.
  std::vector<uint32_t> LoggedOrdinals();
  bool ClearLog();
  // The simulator's fault injection for the next `count` transmit requests (see its README).
  bool SetFault(uint8_t fault, uint32_t count);
  // Power lost and back: the chip forgets its loaded keys; then Startup(clear).
  bool PowerCycleAndStartup();

  // Owner steps, sent on the helper's own connection. The endorsement key is made first when the
  // chip has none.
  bool TakeOwnership();
  // A new key of `usage` under `parentValue` (TCM_KH_SMK or a loaded key's chip handle, as a
  // number), usage secret kKeyAuth. Empty on failure.
  tcm::Bytes CreateKey(uint32_t parentValue, uint16_t usage);
  // Opens a session for the key `value` (a number) and computes the request trailer of one
  // command; the session handle is held in wire order as the core service holds it.
  bool SessionTrailer(uint32_t value, uint32_t ordinal, const tcm::Bytes& paramsAfterHandles, tdTCM_AUTH& out);
  // The handles of the keys the chip holds (numbers).
  std::vector<uint32_t> LoadedKeyHandles();
  // The handles of the authorisation sessions the chip holds open.
  std::vector<uint32_t> SessionHandles();
  // The handles of the transport sessions the chip holds open.
  std::vector<uint32_t> TransportHandles();
  // Opens a transport session directly on the helper's connection (secret in clear, no
  // encryption) and leaves it open: its handle, 0 on failure.
  uint32_t OpenTransportDirect();
  // Opens a key-exchange session directly on the helper's connection (owner session) and leaves
  // it open: its handle (a number), 0 on failure.
  uint32_t OpenExchangeDirect();
  // TCM_ReleaseExchangeSession of `value` (a number) on the helper's connection: the chip's code.
  uint32_t ReleaseExchangeDirect(uint32_t value);
  // How many more exchange sessions the chip would open now (the chip lists none): opens them
  // until it refuses, then releases those it opened.
  size_t FreeExchangeSessions();
  // Loads a key directly on the helper's connection (for keys left by "an earlier process").
  uint32_t LoadKeyDirect(const tcm::Bytes& blob);
  // Signs a 32-byte value with the key `value` (a number): the chip's return code.
  uint32_t Sign(uint32_t value);

 private:
  uint32_t Finish(simtest::Session& s, uint32_t rc);
  // The chip's handle list of a resource type (TCM_RT_KEY, TCM_RT_AUTH...).
  std::vector<uint32_t> HandlesOf(uint32_t resourceType);

  std::unique_ptr<simtest::SimProcess> proc_;
  std::unique_ptr<simtest::Link> link_;
  std::unique_ptr<simtest::Control> control_;
  std::unique_ptr<simtest::Chip> chip_;
  std::vector<std::unique_ptr<simtest::Link>> clients_;
  std::string stateDir_;
};

}  // namespace tcmtest
