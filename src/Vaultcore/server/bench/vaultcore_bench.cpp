// The cost of one chip command (GetRandom of 16 bytes) through each layer, in one run:
//   native direct   straight to the simulator's data port from a Linux program (no Wine), measured
//                   by vaultcore_direct_bench and handed in on the command line,
//   Winsock direct  the same request frame from this Wine program, sent and read as Chiplink does,
//   Chiplink        Tddli_TransmitData from this program's thread,
//   empty COM call  an out-of-process call the service answers by doing nothing (Tcs_FreeMemory),
//   answered call   an out-of-process call answered without the chip, shaped like GetRandom
//                   (Tcs_GetCapability: a size and a returned buffer),
//   Vaultcore       ITCSBase::Tcsip_GetRandom out of process through the proxies.
// The rows are interleaved (each round calls every row once, in an order of its own), so a load
// change on the machine touches every row alike, and the core service's own share is taken per
// round:
//   Vaultcore - empty COM call - Chiplink.
// Prints the median and p99 of each row and of the own share. Run it through
// run_vaultcore_bench.sh, which starts a release build of the simulator and a private prefix;
// by hand, with the simulator started and the prefix pointed at it (scripts/sim-session.sh),
// from the build's bin folder:
//   TCM_SIM_DIR=Z:/path/to/simulator wine64 vaultcore_bench.exe [rounds [native-median native-p99]]
// It registers Vaultcore and its proxy/stub DLL for the run and unregisters them afterwards.
#include "tcmtest/bench_rows.h"
#include "tcmtest/core_calls.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Vaultcore.h"
#include "comkit/com_ptr.h"
#include "tcm/tddl.h"

namespace {

using tcmtest::MeasureInterleaved;
using tcmtest::PrintRow;
using tcmtest::Row;
using tcmtest::Stats;
using tcmtest::Summarise;

using tcmtest::BinDir;

DWORD Run(const std::wstring& cmd) { return tcmtest::RunAndWait(cmd); }

HRESULT ProxyDll(const char* entry) { return tcmtest::CallDllEntry(BinDir() + L"Vaultcoreps.dll", entry); }

// One device request frame straight to the simulator's data port, sent and read as Chiplink does
// it (the floor under the Chiplink row): the answer's first read waits in recv itself (the socket's
// receive time-out bounds it) and takes whatever has arrived, normally the whole frame, since each
// socket call is a round trip through Wine's server; only a frame split in transit takes more reads.
class DirectLink {
 public:
  explicit DirectLink(unsigned port) {
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    BOOL one = TRUE;
    DWORD receiveTimeout = 30000;
    setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receiveTimeout), sizeof receiveTimeout);
    if (connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      closesocket(s_);
      s_ = INVALID_SOCKET;
    }
  }
  ~DirectLink() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  bool Transmit(uint32_t code, const tcm::Bytes& command, tcm::Bytes& answer) {
    if (s_ == INVALID_SOCKET) return false;
    tcm::Bytes frame = tcmsim::encodeIoRequest(tcmsim::IoRequestFrame{code, 2048, command});
    if (send(s_, reinterpret_cast<const char*>(frame.data()), int(frame.size()), 0) != int(frame.size())) return Fail("send");
    size_t have = 0, need = kPrefixSize;
    while (have < need) {
      const int got = recv(s_, reinterpret_cast<char*>(inbox_.data() + have), int(inbox_.size() - have), 0);
      if (got <= 0) return Fail("recv");
      have += size_t(got);
      if (need == kPrefixSize && have >= kPrefixSize) {
        const auto n = tcmsim::frameBodyLength(inbox_.data());
        if (!n || kPrefixSize + *n > inbox_.size()) return Fail("length");
        need = kPrefixSize + *n;
      }
    }
    tcmsim::IoCompletionFrame done;
    if (have != need ||
        !tcmsim::decodeIoCompletion(tcm::Bytes(inbox_.begin() + kPrefixSize + 1, inbox_.begin() + need), done))
      return Fail("decode");
    if (done.status != 0) {
      std::fprintf(stderr, "direct: status %08x\n", unsigned(done.status));
      return false;
    }
    answer = done.output;
    return true;
  }

 private:
  static constexpr size_t kPrefixSize = 4;
  static bool Fail(const char* what) {
    std::fprintf(stderr, "direct: %s failed\n", what);
    return false;
  }
  SOCKET s_ = INVALID_SOCKET;
  tcm::Bytes inbox_ = tcm::Bytes(kPrefixSize + tcmsim::kMaxFrameBody);  // one whole frame at most
};

int g_failures = 0;

void ReportTable(int n, bool haveNative, const Stats& native, const Row& direct, const Row& chiplink, const Row& empty,
                 const Row& answered, const Row& vaultcore) {
  std::printf("GetRandom(16), %d rounds, rows interleaved                         median us    p99 us\n", n);
  if (haveNative) PrintRow("native direct to a release tcmsim (no Wine)", native);
  else std::printf("  %-44s  not given\n", "native direct to a release tcmsim (no Wine)");
  for (const Row* row : {&direct, &chiplink, &empty, &answered, &vaultcore}) PrintRow(row->name, Summarise(row->us));
  const Stats share = Summarise(tcmtest::Share(vaultcore, {&empty, &chiplink}));
  const Stats shapedShare = Summarise(tcmtest::Share(vaultcore, {&answered, &chiplink}));
  std::printf("Vaultcore's own share per round:\n");
  PrintRow("Vaultcore - empty COM call - Chiplink", share);
  PrintRow("Vaultcore - answered call - Chiplink", shapedShare);
  const double chip = Summarise(chiplink.us).median, com = Summarise(vaultcore.us).median;
  std::printf("ratios of medians: Chiplink/Winsock direct %.2f, Vaultcore/Chiplink %.2f", chip / Summarise(direct.us).median,
              com / chip);
  if (haveNative && native.median > 0) std::printf(", Vaultcore/native direct %.1f", com / native.median);
  std::printf("\n");
  g_failures += tcmtest::ReportFailures({&direct, &chiplink, &empty, &answered, &vaultcore});
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int n = argc > 1 ? std::max(1, _wtoi(argv[1])) : 2000;
  const bool haveNative = argc > 3;
  const Stats native = haveNative ? Stats{_wtof(argv[2]), _wtof(argv[3])} : Stats{};
  tcmtest::SimControl sim;
  if (!sim.available()) {
    std::fprintf(stderr, "set TCM_SIM_DIR to the simulator's folder (ports file)\n");
    return 2;
  }
  if (Tddli_Open() != 0) {
    std::fprintf(stderr, "Tddli_Open failed: is the prefix pointed at the simulator?\n");
    return 2;
  }
  uint8_t startup[12] = {0x00, 0xC1, 0, 0, 0, 0x0C, 0, 0, 0x80, 0x99, 0, 1};
  uint8_t answer[2048];
  uint32_t cap = sizeof answer;
  Tddli_TransmitData(startup, sizeof startup, answer, &cap);

  // The control code Chiplink uses for GetRandom, read back from the command log.
  sim.clearLog();
  tcmtest::ChiplinkGetRandom16();
  auto log = sim.log();
  if (log.empty()) return 3;
  const uint32_t code = log[0].code;

  if (Run(L"\"" + BinDir() + L"Vaultcore.exe\" /RegServer") != 0 || FAILED(ProxyDll("DllRegisterServer"))) {
    std::fprintf(stderr, "registration failed\n");
    return 4;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  DirectLink link(sim.dataPort());
  tcm::Bytes cmd(std::begin(tcmtest::kGetRandom16), std::end(tcmtest::kGetRandom16)), out;
  Row direct{"Winsock direct to tcmsim (Wine)", [&] { return link.Transmit(code, cmd, out) && out.size() == tcmtest::kGetRandom16AnswerSize; }};
  Row chiplink{"Chiplink Tddli_TransmitData (client thread)", [] { return tcmtest::ChiplinkGetRandom16(); }};
  bool created = false;
  {
    comkit::ComPtr<ITCSBase> base;
    created = SUCCEEDED(CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITCSBase,
                                         base.PutVoid()));
    Row empty{"empty out-of-process COM call", [&] { return tcmtest::EmptyCoreCall(*base.Get()); }};
    Row answered{"COM call answered without the chip", [&] {
                   UINT32 size = 0;
                   BYTE* r = nullptr;
                   bool good = base->Tcs_GetCapability(2, 0, nullptr, &size, &r) == 0 && size == 4;
                   CoTaskMemFree(r);
                   return good;
                 }};
    Row vaultcore{"Vaultcore ITCSBase out of process", [&] { return tcmtest::CoreGetRandom16(*base.Get()); }};
    if (created) {
      MeasureInterleaved(n, {&direct, &chiplink, &empty, &answered, &vaultcore});
      ReportTable(n, haveNative, native, direct, chiplink, empty, answered, vaultcore);
    }
  }
  CoUninitialize();
  ProxyDll("DllUnregisterServer");
  Sleep(6500);  // let the idle server end before unregistering
  Run(L"\"" + BinDir() + L"Vaultcore.exe\" /UnregServer");
  Tddli_Close();
  if (!created) {
    std::fprintf(stderr, "the core service could not be created\n");
    return 4;
  }
  return g_failures == 0 ? 0 : 1;
}
