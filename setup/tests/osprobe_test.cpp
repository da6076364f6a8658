// Osprobe.exe end to end under Wine: Wine is told which Windows to report, the program runs as
// a child with its output captured, and what it printed and recorded is checked.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "os_version.h"
#include "tcmtest/win_process.h"

namespace setupprobe {
namespace {

const char kProbeKey[] = "SOFTWARE\\Corvane\\Osprobe";
const char kVendorKey[] = "SOFTWARE\\Corvane";

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

class Key {
 public:
  Key() = default;
  ~Key() {
    if (k_) RegCloseKey(k_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return k_; }
  HKEY* out() { return &k_; }

 private:
  HKEY k_ = nullptr;
};

struct RunResult {
  // Stays 0xFFFFFFFF when the pipe or the process could not be created, so a test expecting exit
  // code 0 fails instead of passing on a default.
  DWORD exitCode = 0xFFFFFFFF;
  std::string output;
};

// Runs a program with its standard output (and error) going into a pipe we read to the end.
RunResult RunCaptured(const std::wstring& commandLine) {
  RunResult r;
  // Inheritable handles, so that the child receives the pipe's write end as its output and error.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!CreatePipe(readEnd.out(), writeEnd.out(), &sa, 0)) return r;
  // Only the write end goes to the child; if the child also held the read end, the read loop would
  // not see the pipe end.
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeEnd.get();
  si.hStdError = writeEnd.get();
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets a writable copy rather than the
  // caller's string.
  std::wstring c = commandLine;
  if (!CreateProcessW(nullptr, &c[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return r;
  Handle process(pi.hProcess), thread(pi.hThread);
  writeEnd.reset();  // so the read ends when the child's copy closes
  char chunk[512];
  DWORD got = 0;
  while (ReadFile(readEnd.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) r.output.append(chunk, got);
  // Output has already ended, so the child is normally finishing; the 60 second wait bounds a
  // child that closed its output but keeps running.
  WaitForSingleObject(process.get(), 60000);
  GetExitCodeProcess(process.get(), &r.exitCode);
  return r;
}

// The console program's standard output is in text mode: each newline arrives as CR LF.
std::string AsConsoleText(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

// Tells Wine which Windows to report to processes started from now on; puts back the previous
// setting (or its absence) when it goes.
class WineReportedVersion {
 public:
  explicit WineReportedVersion(const char* version) {
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine", 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        key_.out(), nullptr) != ERROR_SUCCESS)
      return;
    char previous[64] = {};
    // One byte short of the buffer, so the zero-filled buffer always keeps a terminator for the
    // std::string copy.
    DWORD type = 0, size = sizeof previous - 1;
    if (RegQueryValueExA(key_.get(), "Version", nullptr, &type, reinterpret_cast<BYTE*>(previous), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      previous_ = std::string(previous);
    }
    // The size includes the terminating zero, as REG_SZ data should.
    set_ = RegSetValueExA(key_.get(), "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                          static_cast<DWORD>(strlen(version) + 1)) == ERROR_SUCCESS;
  }
  ~WineReportedVersion() {
    // If the Wine key could not be opened, nothing was changed and nothing is restored.
    if (!key_.get()) return;
    if (previous_) {
      RegSetValueExA(key_.get(), "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(previous_->c_str()),
                     static_cast<DWORD>(previous_->size() + 1));
    } else {
      RegDeleteValueA(key_.get(), "Version");
    }
  }
  bool set() const { return set_; }

 private:
  Key key_;
  std::optional<std::string> previous_;
  bool set_ = false;
};

struct StoredValue {
  DWORD type = 0;
  std::vector<uint8_t> bytes;
};

// Removes the program's key, and the vendor key above it when nothing else lives there.
void RemoveProbeKeys() {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kProbeKey);
  Key vendor;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVendorKey, 0, KEY_READ, vendor.out()) != ERROR_SUCCESS) return;
  // Both counts start at 1, so if the query fails the vendor key is kept.
  DWORD subkeys = 1, values = 1;
  if (RegQueryInfoKeyA(vendor.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr) == ERROR_SUCCESS &&
      subkeys == 0 && values == 0)
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kVendorKey);
}

std::optional<StoredValue> ReadProbeValue(const char* name) {
  Key key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProbeKey, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS)
    return std::nullopt;
  StoredValue v;
  // The value is read into at most 256 bytes; a longer value makes the query fail and yields
  // nullopt.
  v.bytes.resize(256);
  DWORD size = static_cast<DWORD>(v.bytes.size());
  if (RegQueryValueExA(key.get(), name, nullptr, &v.type, v.bytes.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  // Shrinks to the bytes actually written; for REG_SZ this includes the stored terminator.
  v.bytes.resize(size);
  return v;
}

// Zero-fills to size and copies text to the front, e.g. "Windows 8 " (10 bytes) becomes those 10
// bytes followed by 22 zeros; text longer than size is not allowed.
std::vector<uint8_t> Padded(const std::string& text, size_t size) {
  std::vector<uint8_t> b(size, 0);
  std::copy(text.begin(), text.end(), b.begin());
  return b;
}

// The path is quoted so a BinDir with spaces stays one token, e.g. L"/osprobe" gives
// "\"<BinDir>Osprobe.exe\" /osprobe"; an empty argument adds nothing.
std::wstring OsprobeCommand(const wchar_t* argument) {
  std::wstring c = L"\"" + tcmtest::BinDir() + L"Osprobe.exe\"";
  if (*argument) c += std::wstring(L" ") + argument;
  return c;
}

// Matches the program's exact spacing, including the spaces before two of the commas;
// VersionLine(6, 2, 1, 9200) gives "os.dwMajorVersion = 6,os.dwMinorVersion = 2 ,os.wProductType =
// 1 ,os.dwBuildNumber=9200" and a newline.
std::string VersionLine(int major, int minor, int product, int build) {
  char text[160];
  snprintf(text, sizeof text,
           "os.dwMajorVersion = %d,os.dwMinorVersion = %d ,os.wProductType = %d ,os.dwBuildNumber=%d\n", major,
           minor, product, build);
  return text;
}

struct ProbeCase {
  const char* name;
  const char* wineVersion;
  const wchar_t* argument;
  std::string output;
  bool records;
  std::string description;   // osDescription text (before padding to 32 bytes)
  std::vector<uint8_t> flag;  // OsprobeFlag bytes
};

// Makes gtest show a failing case by its name instead of a byte dump of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class OsprobeUnderWine : public ::testing::TestWithParam<ProbeCase> {
 protected:
  // Each case starts and ends without the probe key, so values from one case cannot satisfy the
  // next.
  void SetUp() override { RemoveProbeKeys(); }
  void TearDown() override { RemoveProbeKeys(); }
};

TEST_P(OsprobeUnderWine, PrintsAndRecords) {
  const ProbeCase& c = GetParam();
  RunResult r;
  {
    // The scope limits the Wine setting to the child's run; the destructor restores it even when
    // the assertion below returns early.
    WineReportedVersion version(c.wineVersion);
    ASSERT_TRUE(version.set());
    r = RunCaptured(OsprobeCommand(c.argument));
  }
  EXPECT_EQ(r.exitCode, 0u);
  // The expected text is written with bare newlines and converted to CR LF here.
  EXPECT_EQ(r.output, AsConsoleText(c.output));
  const std::optional<StoredValue> description = ReadProbeValue("osDescription");
  const std::optional<StoredValue> flag = ReadProbeValue("OsprobeFlag");
  // Cases that record nothing must leave neither value behind.
  if (!c.records) {
    EXPECT_FALSE(description);
    EXPECT_FALSE(flag);
    return;
  }
  ASSERT_TRUE(description);
  EXPECT_EQ(description->type, static_cast<DWORD>(REG_SZ));
  // osDescription is always compared as exactly 32 bytes: the description text plus zero padding.
  EXPECT_EQ(description->bytes, Padded(c.description, 32));
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(flag->bytes, c.flag);
}

// The last argument names each instantiated test after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Versions, OsprobeUnderWine,
    ::testing::Values(
        // Wine 8.0 reports 6.1 workstation for its "win2008r2" setting and 6.1 server for "win7"
        // (the two names are swapped in its table); what counts here is the product type.
        ProbeCase{"Win7", "win2008r2", L"/osprobe", "Microsoft Windows 7\n" + VersionLine(6, 1, 1, 7601), true,
                  "Windows 7 ", {'8', 0}},
        ProbeCase{"Server2008R2", "win7", L"/osprobe",
                  "Microsoft Windows Server 2008 R2\n" + VersionLine(6, 1, 3, 7601), true, "Windows Server 2008 R2 ",
                  {'7', 0}},
        ProbeCase{"Win8", "win8", L"/osprobe", "Microsoft Windows 8\n" + VersionLine(6, 2, 1, 9200), true, "Windows 8 ",
                  {'1', '0'}},
        ProbeCase{"Win81", "win81", L"/osprobe", "Microsoft Windows 8.1\n" + VersionLine(6, 3, 1, 9600), true,
                  "Windows 8.1 ", {'1', '2'}},
        ProbeCase{"XpX64", "winxp64", L"/osprobe",
                  "Microsoft Windows XP Professional x64 Edition\n" + VersionLine(5, 2, 1, 3790), true, "Windows XP ",
                  {'2', 0}},
        ProbeCase{"Win10LaterBuildIsNotRecorded", "win10", L"/osprobe", VersionLine(10, 0, 1, 18362), false, "", {}},
        ProbeCase{"CapitalisedOptionDoesNothing", "win8", L"/OSPROBE", "", false, "", {}},
        ProbeCase{"NoArgumentDoesNothing", "win8", L"", "", false, "", {}},
        ProbeCase{"HelpPrintsTheFlagTable", "win8", L"/?", FlagTableText(), false, "", {}}),
    [](const ::testing::TestParamInfo<ProbeCase>& p) { return p.param.name; });

// A volatile parent key refuses a lasting subkey, so the program cannot create its key.
TEST(OsprobeRegistry, UncreatableKeyIsReportedAndNothingWritten) {
  // Starts without the probe key, so that any probe key found later could only have come from this
  // run.
  RemoveProbeKeys();
  Key vendor;
  DWORD disposition = 0;
  // REG_OPTION_VOLATILE makes the vendor key volatile, and Windows refuses non-volatile subkeys
  // under a volatile key.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kVendorKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            vendor.out(), &disposition),
            ERROR_SUCCESS);
  // An existing vendor key keeps its old options, so only a key newly created here is known to be
  // volatile.
  if (disposition != REG_CREATED_NEW_KEY) GTEST_SKIP() << "the vendor key already exists in this prefix";
  RunResult r;
  {
    WineReportedVersion version("win8");
    ASSERT_TRUE(version.set());
    r = RunCaptured(OsprobeCommand(L"/osprobe"));
  }
  // Checked before the vendor key is removed, since the removal would hide a probe key written
  // underneath it.
  const bool probeKeyExists = ReadProbeValue("osDescription").has_value();
  // RegDeleteKeyA removes only a key with no subkeys; this succeeds because the probe key could
  // not be created.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kVendorKey);
  EXPECT_FALSE(probeKeyExists);
  EXPECT_EQ(r.exitCode, 0u);
  // The failure message comes between the OS name and the version line, and the program still
  // exits with 0.
  EXPECT_EQ(r.output,
            AsConsoleText("Microsoft Windows 8\nOpen Register Failed\n" + VersionLine(6, 2, 1, 9200)));
}

}  // namespace
}  // namespace setupprobe
