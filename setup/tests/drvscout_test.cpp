// The device scan against devices the test presents through the SetupAPI table, and the
// library itself against Wine's real SetupAPI.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_scan.h"
#include "tcmtest/win_process.h"

namespace setupprobe {
namespace {

using namespace std::string_literals;

struct FakeDevice {
  std::string hardwareIds;  // the property bytes, terminators written explicitly
  // When set, the property call fails for this device.
  bool readFails = false;
  // For example, 9000 for a list longer than the capacity.
  DWORD reportedSize = 0;   // size the property call reports; 0: the size of hardwareIds
  // The DN_ bits that FakeGetStatus hands back, while statusResult is the value that call returns.
  ULONG status = 0;
  CONFIGRET statusResult = CR_SUCCESS;
};

struct Scenario {
  // When true, FakeGetClassDevs returns INVALID_HANDLE_VALUE and the scan must end at once.
  bool noDeviceSet = false;
  std::vector<FakeDevice> devices;
};

// What the fake functions serve and what they saw.
struct FakeSystem {
  // Points at the running test's parameter. The fakes read it through this global because the
  // DeviceApi signatures carry no context.
  const Scenario* scenario = nullptr;
  GUID classGuid{};
  DWORD flags = 0;
  // The capacity passed to the last property call.
  DWORD capacity = 0;
  // Counts destroy calls, to check that the set is released exactly once.
  int destroyed = 0;
} g_fake;

// A non-null value other than INVALID_HANDLE_VALUE, so DeviceSet treats it as valid, and the fakes
// reject any other set.
HDEVINFO const kFakeSet = reinterpret_cast<HDEVINFO>(static_cast<uintptr_t>(0x5E7));
// Device i gets DevInst kFirstNode + i, which the property and status fakes map back to an index:
// node 101 is devices[1].
constexpr DEVINST kFirstNode = 100;

HDEVINFO WINAPI FakeGetClassDevs(const GUID* guid, PCSTR, HWND, DWORD flags) {
  g_fake.classGuid = *guid;
  g_fake.flags = flags;
  return g_fake.scenario->noDeviceSet ? INVALID_HANDLE_VALUE : kFakeSet;
}

BOOL WINAPI FakeEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data) {
  // Enumeration ends at the first index past the list, and it also fails if cbSize was not set
  // back to the structure size.
  if (set != kFakeSet || data->cbSize != sizeof(SP_DEVINFO_DATA) || index >= g_fake.scenario->devices.size())
    return FALSE;
  data->DevInst = kFirstNode + index;
  return TRUE;
}

BOOL WINAPI FakeGetProperty(HDEVINFO, PSP_DEVINFO_DATA data, DWORD property, PDWORD type, PBYTE buffer,
                            DWORD capacity, PDWORD required) {
  // at() throws for a node that FakeEnumDeviceInfo never issued, which fails the test.
  const FakeDevice& d = g_fake.scenario->devices.at(data->DevInst - kFirstNode);
  g_fake.capacity = capacity;
  if (property != SPDRP_HARDWAREID || d.readFails) return FALSE;
  // Copies at most capacity bytes, while the size reported back can still exceed it through
  // reportedSize.
  const DWORD n = static_cast<DWORD>(std::min<size_t>(d.hardwareIds.size(), capacity));
  std::memcpy(buffer, d.hardwareIds.data(), n);
  if (type) *type = REG_MULTI_SZ;
  if (required) *required = d.reportedSize ? d.reportedSize : n;
  return TRUE;
}

CONFIGRET WINAPI FakeGetStatus(PULONG status, PULONG problem, DEVINST node, ULONG, HMACHINE) {
  const FakeDevice& d = g_fake.scenario->devices.at(node - kFirstNode);
  *status = d.status;
  *problem = 0;
  return d.statusResult;
}

BOOL WINAPI FakeDestroy(HDEVINFO) {
  ++g_fake.destroyed;
  return TRUE;
}

const DeviceApi kFakeApi = {FakeGetClassDevs, FakeEnumDeviceInfo, FakeGetProperty, FakeGetStatus, FakeDestroy};

constexpr ULONG kStarted = DN_STARTED;
const std::string kAcpiId = "ACPI\\QVK0101\0\0"s;
const std::string kOtherId = "ACPI\\PNP0C02\0\0"s;

struct ScanCase {
  const char* name;
  Scenario scenario;
  bool started;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class DeviceScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(DeviceScan, FindsOnlyAStartedChipDevice) {
  // Resetting g_fake before each case keeps counts and recorded arguments from carrying over.
  g_fake = FakeSystem{};
  g_fake.scenario = &GetParam().scenario;
  EXPECT_EQ(ChipDeviceStarted(kFakeApi), GetParam().started);
  // Every device of every class is asked for, and the set is released once.
  const GUID system = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
  EXPECT_TRUE(IsEqualGUID(g_fake.classGuid, system));
  EXPECT_EQ(g_fake.flags, static_cast<DWORD>(DIGCF_ALLCLASSES));
  EXPECT_EQ(g_fake.destroyed, GetParam().scenario.noDeviceSet ? 0 : 1);
  // A capacity is recorded only when a property was read, which needs at least one device.
  if (!GetParam().scenario.devices.empty()) {
    EXPECT_EQ(g_fake.capacity, 8192u);
  }
}

FakeDevice Device(std::string ids, ULONG status) {
  FakeDevice d;
  d.hardwareIds = std::move(ids);
  d.status = status;
  return d;
}

FakeDevice FailingRead(ULONG status) {
  FakeDevice d = Device(kAcpiId, status);
  d.readFails = true;
  return d;
}

FakeDevice FailingStatus() {
  FakeDevice d = Device(kAcpiId, kStarted);
  d.statusResult = CR_NO_SUCH_DEVNODE;
  return d;
}

// A list that fills the whole capacity without a terminator, its size reported beyond it.
FakeDevice Unterminated() {
  // 9000 'A' bytes with no zero: the fake copies 8192 and reports 9000, so the scan has to clamp
  // to 8192 and, with an 8192-byte first ID, matches nothing.
  FakeDevice d = Device(std::string(9000, 'A'), kStarted);
  d.reportedSize = 9000;
  return d;
}

// A later device in lower case still counts, DN_HAS_PROBLEM next to DN_STARTED does not prevent a
// match, a chip ID in second position never counts, and a failed property read or status query
// only skips that device.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, DeviceScan,
    ::testing::Values(
        ScanCase{"StartedDeviceInOtherLetterCase",
                 {false, {Device(kOtherId, kStarted), Device("acpi\\qvk0101\0\0"s, kStarted)}}, true},
        ScanCase{"VendorDeviceIdStarted",
                 {false, {Device("ACPI\\VEN_QVK&DEV_0101\0\0"s, kStarted | DN_HAS_PROBLEM)}}, true},
        ScanCase{"PresentButNotStarted", {false, {Device(kAcpiId, DN_DRIVER_LOADED)}}, false},
        ScanCase{"IdOnlyInSecondPosition", {false, {Device("ACPI\\PNP0C02\0*QVK0101\0\0"s, kStarted)}}, false},
        ScanCase{"NoDeviceSet", {true, {}}, false},
        ScanCase{"NoDevices", {false, {}}, false},
        ScanCase{"FailedReadIsSkipped", {false, {Device(kAcpiId, 0), FailingRead(kStarted)}}, false},
        ScanCase{"FailedReadThenStartedChip", {false, {FailingRead(kStarted), Device(kAcpiId, kStarted)}}, true},
        ScanCase{"FailedStatusQuery", {false, {FailingStatus()}}, false},
        ScanCase{"UnterminatedListFillingTheBuffer", {false, {Unterminated()}}, false},
        ScanCase{"UnterminatedIdOfExactSize", {false, {Device("ACPI\\QVK0101"s, kStarted)}}, true}),
    [](const ::testing::TestParamInfo<ScanCase>& p) { return p.param.name; });

TEST(Drvscout, FindsNoChipUnderWine) {
  // Loads the built library and calls its export. Under Wine no device carries a chip ID, so the
  // answer is 0.
  HMODULE dll = LoadLibraryW((tcmtest::BinDir() + L"Drvscout.dll").c_str());
  ASSERT_NE(dll, nullptr);
  auto isDriverIst = reinterpret_cast<int(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "IsDriverIst")));
  ASSERT_NE(isDriverIst, nullptr);
  EXPECT_EQ(isDriverIst(), 0);
  FreeLibrary(dll);
}

}  // namespace
}  // namespace setupprobe
