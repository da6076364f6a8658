// The TCM command engine: permanent state (kept in a state file), volatile state, authorisation
// and transport sessions, and one table of commands walked by a single dispatcher.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "crypto.h"
#include "tcm/bytes.h"
#include "tcmsim/interfaces.h"

namespace tcmsim {

using tcm::Bytes;
using crypto::Secret;

// Public part of a key in its wire form (the key structure without the private part).
struct KeyBlob {
  uint16_t tag = 0x0015;
  uint16_t fill = 0;
  uint16_t usage = 0;
  uint32_t flags = 0;
  uint8_t authDataUsage = 1;
  uint32_t alg = 0;
  uint16_t enc = 0;
  uint16_t sig = 0;
  Bytes parms;
  Bytes pcrInfo;
  Bytes pub;
  Bytes encData;
};
bool readKeyParms(tcm::Reader& r, KeyBlob& k);
bool readKeyBlob(tcm::Reader& r, KeyBlob& k);
void writeKeyParms(tcm::Writer& w, const KeyBlob& k);
void writeKeyBlob(tcm::Writer& w, const KeyBlob& k);
Bytes pubKeyStruct(const KeyBlob& k);  // key parameters, u32 length, public key

// A key the chip holds in the clear.
struct Key {
  KeyBlob blob;
  Secret priv;  // SM2: 32-byte private value; SMS4: 16-byte key
  Secret usageAuth;
  Secret migrationAuth;
  bool isSm2() const { return blob.alg == 11; }
  bool isStorage() const { return blob.usage == 0x11 || blob.usage == 0x18; }
};

struct NvArea {
  uint32_t index = 0;
  Bytes pcrInfoRead;
  Bytes pcrInfoWrite;
  uint32_t permissions = 0;
  uint8_t readStClear = 0, writeStClear = 0, writeDefine = 0;
  Secret auth;
  Bytes data;
};

struct Counter {
  uint32_t id = 0;
  Bytes label;  // 4 bytes
  uint32_t value = 0;
  Secret auth;
};

// Everything that survives a power cycle; written to the state file after every change.
struct PermanentState {
  Secret chipSecret;  // 32 bytes: keys of saved contexts and of the endorsement-key checksum
  bool hasEk = false;
  Key ek;
  bool ekRevocable = false;
  Secret ekResetAuth;
  bool hasOwner = false;
  Secret ownerAuth;
  Key smk;  // valid while hasOwner
  bool hasOperator = false;
  Secret operatorAuth;
  std::array<uint8_t, 16> flags{};  // permanent flags, index 1..15
  std::vector<NvArea> nv;
  std::vector<Counter> counters;
  uint32_t nextCounterId = 1;
  uint32_t counterHighWater = 0;
  std::vector<uint32_t> auditOrdinals;  // sorted
  uint32_t auditCounter = 0;  // advanced when an audit digest starts from zero
  Bytes ekCredential;
  Bytes savedState;  // SaveState image, consumed by Startup(state)
};
Bytes serializeState(const PermanentState& s);
// Parses a state file image; false with a reason when it is truncated, corrupt or inconsistent.
bool parseState(const Bytes& file, PermanentState& s, std::string& why);
PermanentState freshState();

struct AuthSession {
  uint32_t handle = 0;
  uint16_t entityType = 0;
  uint32_t entityValue = 0;
  Bytes callerNonce, tcmNonce;
  Secret shared;  // HMAC(S, callerNonce || tcmNonce) for bound sessions
  uint32_t seq = 0;
};

struct TransportSession {
  uint32_t handle = 0;
  Secret secret;
  uint32_t attributes = 0;
  uint32_t seq = 0;
};

// An SM2 key exchange in progress: the chip's ephemeral r and R = rG.
struct ExchangeSession {
  uint32_t handle = 0;
  Secret r;
  Bytes R;  // 04 || x || y
  bool used = false;  // a key was derived; the ephemeral value is gone
};

struct VolatileState {
  bool started = false;
  std::array<Bytes, 24> pcr;
  std::array<uint8_t, 8> flags{};  // volatile flags, index 1..5
  std::map<uint32_t, Key> keys;
  std::map<uint32_t, AuthSession> sessions;
  std::map<uint32_t, TransportSession> transports;
  std::map<uint32_t, ExchangeSession> exchanges;
  Bytes auditDigest = Bytes(32, 0);  // zero: no audit event since start-up or the last close
  uint32_t nextHandle = 1;
  uint32_t activeCounter = 0xFFFFFFFF;
  Bytes tickNonce;
  std::chrono::steady_clock::time_point powerOn;
  bool selfTested = false;
};

struct Row;
struct Cmd;

class Engine : public CommandEngine {
 public:
  // statePath empty: no state file (fuzzing, unit tests).
  explicit Engine(std::string statePath);
  // Loads the state file (creating a fresh chip when it does not exist). False with a message
  // when it exists but cannot be used; nothing is overwritten then.
  bool open(std::string& error);

  tcm::Bytes execute(uint8_t locality, const tcm::Bytes& command) override;

  void powerCycle();  // volatile state lost
  bool resetToFresh(std::string& error);

  static constexpr size_t kMaxKeys = 16;
  static constexpr size_t kMaxSessions = 16;
  static constexpr size_t kMaxExchanges = 4;

  // Used by the command handlers.
  PermanentState perm;
  VolatileState vol;
  bool permDirty = false;

  Bytes run(uint8_t locality, const Bytes& command, bool inTransport);
  uint32_t newHandle(uint8_t kind);
  Bytes currentTicks();
  uint64_t tickCount() const;
  Key* findKey(uint32_t handle);
  const Row* findRow(uint32_t ordinal) const;

 private:
  bool persist(std::string& error);
  std::string path_;
  std::mutex mu_;
};

}  // namespace tcmsim
