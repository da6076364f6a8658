// The cost of one chip command (GetRandom of 16 bytes), three ways in one run:
//   1. straight to the simulator's endpoint (one device request frame over loopback TCP),
//   2. through Chiplink (Tddli_TransmitData),
//   3. through Vaultcore out of process (ITCSBase::Tcsip_GetRandom through the proxies).
// Prints median and p99 of each and the ratios. Run by hand, with the simulator started and the
// prefix pointed at it (scripts/sim-session.sh), from the build's bin folder:
//   TCM_SIM_DIR=Z:/path/to/simulator wine64 vaultcore_bench.exe [iterations]
// It registers Vaultcore and its proxy/stub DLL for the run and unregisters them afterwards.
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Vaultcore.h"
#include "comkit/com_ptr.h"
#include "tcm/tddl.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double median = 0, p99 = 0;
};

Stats Measure(int n, const std::function<bool()>& once, bool& ok) {
  for (int i = 0; i < 50; ++i) ok &= once();  // warm up
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    ok &= once();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

using tcmtest::BinDir;

DWORD Run(const std::wstring& cmd) { return tcmtest::RunAndWait(cmd); }

HRESULT ProxyDll(const char* entry) { return tcmtest::CallDllEntry(BinDir() + L"Vaultcoreps.dll", entry); }

// One device request frame straight to the simulator's data port.
class DirectLink {
 public:
  explicit DirectLink(unsigned port) {
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    BOOL one = TRUE;
    setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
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
    uint8_t prefix[4];
    if (!RecvAll(prefix, 4)) return Fail("recv");
    auto n = tcmsim::frameBodyLength(prefix);
    if (!n) return Fail("length");
    tcm::Bytes body(*n);
    if (!RecvAll(body.data(), body.size())) return false;
    tcmsim::IoCompletionFrame done;
    if (!tcmsim::decodeIoCompletion(tcm::Bytes(body.begin() + 1, body.end()), done)) return Fail("decode");
    if (done.status != 0) {
      std::fprintf(stderr, "direct: status %08x\n", unsigned(done.status));
      return false;
    }
    answer = done.output;
    return true;
  }

 private:
  static bool Fail(const char* what) {
    std::fprintf(stderr, "direct: %s failed\n", what);
    return false;
  }
  bool RecvAll(uint8_t* p, size_t n) {
    while (n) {
      int got = recv(s_, reinterpret_cast<char*>(p), int(n), 0);
      if (got <= 0) return false;
      p += got;
      n -= size_t(got);
    }
    return true;
  }
  SOCKET s_ = INVALID_SOCKET;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int n = argc > 1 ? _wtoi(argv[1]) : 2000;
  tcmtest::SimControl sim;
  if (!sim.available()) {
    std::fprintf(stderr, "set TCM_SIM_DIR to the simulator's folder (ports file)\n");
    return 2;
  }
  if (Tddli_Open() != 0) {
    std::fprintf(stderr, "Tddli_Open failed: is the prefix pointed at the simulator?\n");
    return 2;
  }
  uint8_t command[14] = {0x00, 0xC1, 0, 0, 0, 0x0E, 0, 0, 0x80, 0x46, 0, 0, 0, 16};
  uint8_t startup[12] = {0x00, 0xC1, 0, 0, 0, 0x0C, 0, 0, 0x80, 0x99, 0, 1};
  uint8_t answer[2048];
  uint32_t cap = sizeof answer;
  Tddli_TransmitData(startup, sizeof startup, answer, &cap);

  // The control code Chiplink uses for GetRandom, read back from the command log.
  sim.clearLog();
  Tddli_TransmitData(command, sizeof command, answer, &cap);
  auto log = sim.log();
  if (log.empty()) return 3;
  const uint32_t code = log[0].code;

  bool okDirect = true, okChiplink = true, okCom = true, okRoundTrip = true;
  DirectLink link(sim.dataPort());
  tcm::Bytes cmd(command, command + sizeof command), out;
  int directFailures = 0;
  Stats direct = Measure(n, [&] {
    bool good = link.Transmit(code, cmd, out) && out.size() == 30;
    if (!good) ++directFailures;
    return good;
  }, okDirect);
  if (directFailures) std::fprintf(stderr, "direct: %d of %d calls failed\n", directFailures, n + 50);
  Stats chiplink = Measure(n, [&] {
    cap = sizeof answer;
    return Tddli_TransmitData(command, sizeof command, answer, &cap) == 0 && answer[9] == 0;
  }, okChiplink);

  if (Run(L"\"" + BinDir() + L"Vaultcore.exe\" /RegServer") != 0 || FAILED(ProxyDll("DllRegisterServer"))) {
    std::fprintf(stderr, "registration failed\n");
    return 4;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Stats com{}, roundTrip{};
  {
    comkit::ComPtr<ITCSBase> base;
    if (FAILED(CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITCSBase, base.PutVoid()))) {
      okCom = false;
    } else {
      // The COM transport alone: a method the service answers without the chip.
      roundTrip = Measure(n, [&] {
        UINT32 size = 0;
        BYTE* r = nullptr;
        bool good = base->Tcs_GetCapability(2, 0, nullptr, &size, &r) == 0 && size == 4;
        CoTaskMemFree(r);
        return good;
      }, okRoundTrip);
      com = Measure(n, [&] {
        UINT32 want = 16;
        BYTE* r = nullptr;
        bool good = base->Tcsip_GetRandom(&want, &r) == 0 && want == 16;
        CoTaskMemFree(r);
        return good;
      }, okCom);
    }
  }
  CoUninitialize();
  ProxyDll("DllUnregisterServer");
  Sleep(6500);  // let the idle server end before unregistering
  Run(L"\"" + BinDir() + L"Vaultcore.exe\" /UnregServer");
  Tddli_Close();

  std::printf("GetRandom(16), %d calls each          median us    p99 us\n", n);
  std::printf("  simulator endpoint (TCP frame)      %9.1f %9.1f\n", direct.median, direct.p99);
  std::printf("  Chiplink Tddli_TransmitData         %9.1f %9.1f\n", chiplink.median, chiplink.p99);
  std::printf("  Vaultcore ITCSBase out of process   %9.1f %9.1f\n", com.median, com.p99);
  std::printf("  Vaultcore COM round trip, no chip   %9.1f %9.1f\n", roundTrip.median, roundTrip.p99);
  std::printf("ratios of medians: Chiplink/direct %.2f, Vaultcore/Chiplink %.2f, Vaultcore/direct %.2f\n",
              chiplink.median / direct.median, com.median / chiplink.median, com.median / direct.median);
  std::printf("added by Vaultcore over Chiplink: median %.1f us, p99 %.1f us\n", com.median - chiplink.median,
              com.p99 - chiplink.p99);
  const bool ok = okDirect && okChiplink && okCom && okRoundTrip;
  if (!ok) {
    std::printf("WARNING: failed calls on:%s%s%s%s\n", okDirect ? "" : " direct", okChiplink ? "" : " Chiplink",
                okCom ? "" : " Vaultcore", okRoundTrip ? "" : " round trip");
  }
  return ok ? 0 : 1;
}
