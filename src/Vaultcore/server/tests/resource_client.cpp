// A Tspi client for the key-slot tests, in a process of its own, that leaves the core service
// with chip resources to account for:
//   resource_client exchange <owner secret byte> <ready event> hold|close
//       opens an SM2 key exchange (the chip's exchange session) through the TCM object, whose
//       owner secret is 32 bytes of <owner secret byte> (hex), and sets the ready event; then
//       either waits to be killed (hold) or closes its context without releasing the exchange
//       (close)
//   resource_client exchange <owner secret byte> <ready event> transport-close|transport-open
//           <storage root secret byte>
//       the same inside a transport session with the provider's default attributes (they
//       encrypt), its key a storage key made and loaded under the storage root key; the context
//       closes without releasing the exchange, the transport closed first (transport-close) or
//       still open (transport-open)
//   resource_client transport-unload <storage root secret byte>
//       makes and loads a storage key under the storage root key (32 bytes of the given hex
//       byte), selects it as the transport's key, makes and loads a signing key and unloads it
//       inside the transport session, closes the transport, unloads the storage key and ends
// Exit code 0 on success, else the step that failed (1 context, 2 objects, 3 the chip's command,
// 4 event, 9 usage).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "provcall/tspi.h"

namespace {

constexpr UINT32 kTypePolicy = 1, kTypeKey = 10, kTypeExchange = 13;
constexpr UINT32 kInitSmk = 0x04000000, kInitAuth = 0x1, kInitSigning = 0x10, kInitStorage = 0x20;
constexpr UINT32 kModePlain = 0x1000;
constexpr UINT32 kAttribContextTransport = 4, kSubTransportOn = 8;

struct Context {
  TSM_HCONTEXT ctx = 0;
  bool Open() { return Tspi_Context_Create(&ctx) == 0 && Tspi_Context_Connect(ctx, nullptr) == 0; }
  ~Context() {
    if (ctx) Tspi_Context_Close(ctx);
  }
  bool Policy(BYTE secretByte, TSM_HOBJECT object) {
    TSM_HPOLICY policy = 0;
    std::vector<BYTE> secret(32, secretByte);
    return Tspi_Context_CreateObject(ctx, kTypePolicy, 1, &policy) == 0 &&
           Tspi_Policy_SetSecret(policy, kModePlain, 32, secret.data()) == 0 &&
           Tspi_Policy_AssignToObject(policy, object) == 0;
  }
  TSM_HKEY Key(UINT32 flags, BYTE secretByte) {
    TSM_HKEY key = 0;
    if (Tspi_Context_CreateObject(ctx, kTypeKey, flags, &key) != 0 || !Policy(secretByte, key)) return 0;
    return key;
  }
  TSM_HKEY NewKey(UINT32 flags, BYTE secretByte, TSM_HKEY parent) {
    const TSM_HKEY key = Key(flags, secretByte);
    return key && Tspi_Key_CreateKey(key, parent, 0) == 0 && Tspi_Key_LoadKey(key, parent) == 0 ? key : 0;
  }
};

BYTE HexByte(const char* text) { return static_cast<BYTE>(std::strtoul(text, nullptr, 16)); }

enum class Ending { Hold, Close, TransportClose, TransportOpen };

// The transport session selected with the provider's default attributes, its key a new storage key
// under `smk`: that key, or 0 when a step failed.
TSM_HKEY SelectTransport(Context& c, TSM_HKEY smk) {
  const TSM_HKEY transportKey = c.NewKey(kInitStorage | kInitAuth, 0x7A, smk);
  return transportKey && Tspi_Context_SetTransEncryptionKey(c.ctx, transportKey) == 0 &&
                 Tspi_SetAttribUint32(c.ctx, kAttribContextTransport, kSubTransportOn, 1) == 0
             ? transportKey
             : 0;
}

int Exchange(BYTE ownerSecret, const char* readyEvent, Ending ending, BYTE smkSecret) {
  Context c;
  if (!c.Open()) return 1;
  const bool transport = ending == Ending::TransportClose || ending == Ending::TransportOpen;
  if (transport) {
    const TSM_HKEY smk = c.Key(kInitSmk, smkSecret);
    if (!smk || !SelectTransport(c, smk)) return 3;
  }
  TSM_HTCM tcmObject = 0;
  TSM_HEXCHANGE exchange = 0;
  if (Tspi_Context_GetTCMObject(c.ctx, &tcmObject) != 0 || !c.Policy(ownerSecret, tcmObject) ||
      Tspi_Context_CreateObject(c.ctx, kTypeExchange, 0, &exchange) != 0)
    return 2;
  UINT32 n = 0;
  BYTE* point = nullptr;
  if (Tspi_Exchange_CreateKeyExchange(exchange, &n, &point) != 0) return 3;
  Tspi_Context_FreeMemory(c.ctx, point);
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, readyEvent);
  if (!ready || !SetEvent(ready)) return 4;
  CloseHandle(ready);
  if (ending == Ending::Hold) Sleep(INFINITE);
  if (ending == Ending::TransportClose && Tspi_Context_CloseTransport(c.ctx) != 0) return 3;
  return 0;  // the context closes with the exchange still open
}

int TransportUnload(BYTE smkSecret) {
  Context c;
  if (!c.Open()) return 1;
  const TSM_HKEY smk = c.Key(kInitSmk, smkSecret);
  if (!smk) return 2;
  const TSM_HKEY transportKey = SelectTransport(c, smk);
  if (!transportKey) return 3;
  const TSM_HKEY signer = c.NewKey(kInitSigning | kInitAuth, 0x5A, smk);
  if (!signer || Tspi_Key_UnLoadKey(signer) != 0) return 3;
  if (Tspi_Context_CloseTransport(c.ctx) != 0 || Tspi_Key_UnLoadKey(transportKey) != 0) return 3;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && !std::strcmp(argv[1], "exchange")) {
    const struct {
      const char* name;
      Ending ending;
      int args;
    } endings[] = {{"hold", Ending::Hold, 5},
                   {"close", Ending::Close, 5},
                   {"transport-close", Ending::TransportClose, 6},
                   {"transport-open", Ending::TransportOpen, 6}};
    for (const auto& e : endings)
      if (!std::strcmp(argv[4], e.name) && argc == e.args)
        return Exchange(HexByte(argv[2]), argv[3], e.ending, argc == 6 ? HexByte(argv[5]) : 0);
    return 9;
  }
  if (argc == 3 && !std::strcmp(argv[1], "transport-unload")) return TransportUnload(HexByte(argv[2]));
  return 9;
}
