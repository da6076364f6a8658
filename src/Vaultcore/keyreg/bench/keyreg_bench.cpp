// Hierarchy lookups in large registration files (run by hand from the bench build):
//   keyreg_bench [--benchmark_filter=...]
// BM_ChainWalk/N: the walk from the deepest key of a chain N keys deep up to the storage master
// key. BM_CycleAmongFillers/N: a walk into a two-key cycle in a file that also holds N filler keys.
// BM_Lookup/N: one Get of a key in a file of N keys. BM_LoadEveryKey/N: a Get of each of the N
// keys of the file once (what loading every registered key costs).
// The file does not change between iterations, so these measure lookups in an unchanged file: the
// store parses it once and then keeps it unread while its change count, size and time stamp stay
// the same (the file is given a time stamp an hour old, as a file not written for a while has).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tcm/result_codes.h"
#include "vaultcore/keyreg.h"

namespace {

using vaultcore::KeyRegistrationFile;
using vaultcore::RegisteredKey;

const std::string kBlobHex = "00150000001000000000010000000B0006000500000004000001000000000000000003AABBCC00000000";

std::string UuidText(uint32_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "%.8X-0000-0000-0000-00000000BEEF", n);
  return text;
}

std::string Item(const std::string& key, const std::string& parent) {
  return "<ITEM \nkeyInfo=\"" + kBlobHex + "\" \nkeyUUID=\"" + key + "\" \nparentKeyUUID=\"" + parent +
         "\" \npersistentStorageType=\"2\" \npersistentStorageTypeParent=\"2\" \nvendorData=\"\"/>\n";
}

std::string FileWith(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<TCSREGISTER>\n<KEY>\n" + items + "</KEY>\n</TCSREGISTER>\n";
}

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/vaultcore-keyreg-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir_ = tmpl;
    std::ofstream(path(), std::ios::binary) << text;
    std::filesystem::last_write_time(path(), std::filesystem::last_write_time(path()) - std::chrono::hours(1));
  }
  ~TempFile() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path() const { return dir_ + "/TCSReg.dat"; }

 private:
  std::string dir_;
};

// Key i+1 hangs below key i; key 1 below the storage master key.
std::string ChainFile(uint32_t depth) {
  std::string items;
  items.reserve(size_t{depth} * 260);
  for (uint32_t i = 1; i <= depth; ++i) items += Item(UuidText(i), i == 1 ? "00000000-0000-0000-0000-000000000001" : UuidText(i - 1));
  return FileWith(items);
}

// Fillers below the storage master key, then A and B, each the other's parent.
std::string CycleFile(uint32_t fillers) {
  std::string items;
  items.reserve(size_t{fillers + 2} * 260);
  for (uint32_t i = 1; i <= fillers; ++i) items += Item(UuidText(i), "00000000-0000-0000-0000-000000000001");
  items += Item(UuidText(0xA0000000), UuidText(0xB0000000)) + Item(UuidText(0xB0000000), UuidText(0xA0000000));
  return FileWith(items);
}

tdTSM_UUID Uuid(uint32_t n) {
  tdTSM_UUID u{};
  vaultcore::UuidFromText(UuidText(n), u);
  return u;
}

void BM_ChainWalk(benchmark::State& st) {
  const auto depth = static_cast<uint32_t>(st.range(0));
  TempFile file(ChainFile(depth));
  KeyRegistrationFile reg(file.path());
  std::vector<RegisteredKey> chain;
  for (auto _ : st) {
    if (reg.ParentChain(Uuid(depth), chain) != 0 || chain.size() != depth) st.SkipWithError("wrong chain");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * depth);
}

void BM_CycleAmongFillers(benchmark::State& st) {
  const auto fillers = static_cast<uint32_t>(st.range(0));
  TempFile file(CycleFile(fillers));
  KeyRegistrationFile reg(file.path());
  std::vector<RegisteredKey> chain;
  for (auto _ : st) {
    if (reg.ParentChain(Uuid(0xA0000000), chain) != tcm::TCS_E_INTERNAL_ERROR) st.SkipWithError("cycle not found");
  }
}

// N keys below the storage master key.
std::string FlatFile(uint32_t keys) {
  std::string items;
  items.reserve(size_t{keys} * 260);
  for (uint32_t i = 1; i <= keys; ++i) items += Item(UuidText(i), "00000000-0000-0000-0000-000000000001");
  return FileWith(items);
}

void BM_Lookup(benchmark::State& st) {
  const auto keys = static_cast<uint32_t>(st.range(0));
  TempFile file(FlatFile(keys));
  KeyRegistrationFile reg(file.path());
  const tdTSM_UUID wanted = Uuid(keys / 2 + 1);
  RegisteredKey key;
  for (auto _ : st) {
    if (reg.Get(wanted, key) != 0) st.SkipWithError("key not found");
  }
}

void BM_LoadEveryKey(benchmark::State& st) {
  const auto keys = static_cast<uint32_t>(st.range(0));
  TempFile file(FlatFile(keys));
  KeyRegistrationFile reg(file.path());
  std::vector<tdTSM_UUID> uuids;
  for (uint32_t i = 1; i <= keys; ++i) uuids.push_back(Uuid(i));
  RegisteredKey key;
  for (auto _ : st) {
    for (const tdTSM_UUID& u : uuids) {
      if (reg.Get(u, key) != 0) st.SkipWithError("key not found");
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * keys);
}

}  // namespace

BENCHMARK(BM_Lookup)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadEveryKey)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainWalk)->Arg(1000)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleAmongFillers)->Arg(1000)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
