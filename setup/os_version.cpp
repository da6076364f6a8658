/*
 * Turns version facts into an installer flag. MatchingRow walks kVersionRows in order and uses
 * Holds to test each row's condition. Detect then takes that row's flag and line, or -3 and a
 * failure line when the version could not be read again, and derives a description from kFlagTable
 * or from the line. The remaining functions format what is printed and recorded, and ActionFor
 * maps the first command-line argument to an action.
 */
#include "os_version.h"

#include <cstdio>
#include <cstring>

namespace setupprobe {
namespace {

// The description is a fixed 64-byte slot, so FlagDescription measures it with strnlen rather than
// relying on a terminator.
struct FlagEntry {
  int flag;
  char description[kDescriptionSlotSize];
};

// The flags the installer knows; the trailing blanks belong to the descriptions.
const FlagEntry kFlagTable[] = {
    {0, "others"},
    {1, "Windows 2000 "},
    {2, "Windows XP "},
    {3, "Windows Server 2003"},
    {4, "Windows Server 2003 R2 "},
    {5, "Windows Vista "},
    {6, "Windows Server 2008 "},
    {7, "Windows Server 2008 R2 "},
    {8, "Windows 7 "},
    {9, "Windows Server 2012 "},
    {10, "Windows 8 "},
    {11, "Windows Server 2012 R2 "},
    {12, "Windows 8.1 "},
    {13, "Windows Server 2016 "},
    {14, "Windows 10 RS2 Build 15063"},
    {15, "Windows 10 RS1 Build 14393"},
    {16, "Windows 10 "},
    {17, "Windows 10 RS3 Build 16299"},
};

enum class Condition {
  Always,
  PlatformNt,
  PlatformWindows,
  Workstation,
  Server,            // any product type other than workstation
  WorkstationOnX64,
  NoServerR2,
  WorkstationBuild,       // workstation with exactly this build
  WorkstationBuildBelow,  // workstation with a lower build
};

// Flags 111 to 114 have no kFlagTable entry, so DescriptionFor falls back to their line without
// its newline: NT 4.0 records "Microsoft Windows NT 4.0".
struct VersionRow {
  uint32_t major;
  uint32_t minor;
  Condition condition;
  uint32_t build;
  int flag;
  const char* line;
};

// Tried in order; the first row whose version and condition hold decides.
const VersionRow kVersionRows[] = {
    {4, 0, Condition::PlatformNt, 0, 111, "Microsoft Windows NT 4.0\n"},
    {4, 0, Condition::PlatformWindows, 0, 112, "Microsoft Windows 95\n"},
    {4, 10, Condition::Always, 0, 113, "Microsoft Windows 98\n"},
    {4, 90, Condition::Always, 0, 114, "Microsoft Windows Me\n"},
    {5, 0, Condition::Always, 0, 1, "Microsoft Windows 2000\n"},
    {5, 1, Condition::Always, 0, 2, "Microsoft Windows XP\n"},
    {5, 2, Condition::WorkstationOnX64, 0, 2, "Microsoft Windows XP Professional x64 Edition\n"},
    {5, 2, Condition::NoServerR2, 0, 3, "Microsoft Windows Server 2003\n"},
    {5, 2, Condition::Always, 0, 4, "Microsoft Windows Server 2003 R2\n"},
    {6, 0, Condition::Workstation, 0, 5, "Microsoft Windows Vista\n"},
    {6, 0, Condition::Server, 0, 6, "Microsoft Windows Server 2008\n"},
    {6, 1, Condition::Workstation, 0, 8, "Microsoft Windows 7\n"},
    {6, 1, Condition::Server, 0, 7, "Microsoft Windows Server 2008 R2\n"},
    {6, 2, Condition::Workstation, 0, 10, "Microsoft Windows 8\n"},
    {6, 2, Condition::Server, 0, 9, "Microsoft Windows Server 2012\n"},
    {6, 3, Condition::Workstation, 0, 12, "Microsoft Windows 8.1\n"},
    {6, 3, Condition::Server, 0, 11, "Microsoft Windows Server 2012 R2\n"},
    {10, 0, Condition::Server, 0, 13, "Microsoft Windows Server 2016\n"},
    {10, 0, Condition::WorkstationBuild, 14393, 15, "Microsoft Windows 10 RS1 Build 14393\n"},
    {10, 0, Condition::WorkstationBuild, 15063, 14, "Microsoft Windows 10 RS2 Build 15063\n"},
    {10, 0, Condition::WorkstationBuild, 16299, 17, "Microsoft Windows 10 RS3 Build 16299\n"},
    {10, 0, Condition::WorkstationBuildBelow, 14393, 16, "Microsoft Windows 10\n"},
};

const char kVersionFailedLine[] = "Get Windows OS Version failed\n";

struct ActionEntry {
  const char* argument;
  ProbeAction action;
};

const ActionEntry kActions[] = {
    {"/?", ProbeAction::PrintFlagTable},   {"?", ProbeAction::PrintFlagTable},
    {"/h", ProbeAction::PrintFlagTable},   {"h", ProbeAction::PrintFlagTable},
    {"help", ProbeAction::PrintFlagTable}, {"/help", ProbeAction::PrintFlagTable},
    {"/osprobe", ProbeAction::DetectVersion},
};

// Workstation means productType 1, and every other type, domain controller 2 included, counts as
// server. A value outside the enumerators falls through to false.
bool Holds(const VersionRow& row, const VersionFacts& f) {
  const bool workstation = f.productType == kProductWorkstation;
  switch (row.condition) {
    case Condition::Always: return true;
    case Condition::PlatformNt: return f.platformId == kPlatformNt;
    case Condition::PlatformWindows: return f.platformId == kPlatformWindows;
    case Condition::Workstation: return workstation;
    case Condition::Server: return !workstation;
    case Condition::WorkstationOnX64: return workstation && f.x64Processor;
    case Condition::NoServerR2: return !f.serverR2;
    case Condition::WorkstationBuild: return workstation && f.build == row.build;
    case Condition::WorkstationBuildBelow: return workstation && f.build < row.build;
  }
  return false;
}

// Row order is part of the logic. For 5.2, an x64 workstation matches the XP row first, any other
// system without the R2 metric gets flag 3, and only then does the unconditional R2 row apply. For
// 10.0 workstations, builds 14393, 15063 and 16299 match exactly, lower builds get 16, and others
// such as 17763 match nothing.
const VersionRow* MatchingRow(const VersionFacts& f) {
  for (const VersionRow& row : kVersionRows) {
    if (row.major == f.major && row.minor == f.minor && Holds(row, f)) return &row;
  }
  return nullptr;
}

// Table flags are described by the table; the others by their printed line.
std::string_view DescriptionFor(int flag, std::string_view line) {
  std::string_view d = FlagDescription(flag);
  if (!d.empty()) return d;
  // Drops the newline, so the failure path records "Get Windows OS Version failed".
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

std::string VersionLine(const VersionFacts& f) {
  // Four ints of at most 11 characters each plus the fixed text stay well under 160 bytes, so
  // snprintf does not cut the line.
  char text[160];
  std::snprintf(text, sizeof text,
                "os.dwMajorVersion = %d,os.dwMinorVersion = %d ,os.wProductType = %d ,os.dwBuildNumber=%d\n",
                static_cast<int>(f.major), static_cast<int>(f.minor), static_cast<int>(f.productType),
                static_cast<int>(f.build));
  return text;
}

}  // namespace

ProbeAction ActionFor(int argc, const char* const* argv) {
  // A null argv or argv[1] is treated like a missing argument, and an empty string matches no
  // entry.
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return ProbeAction::None;
  const std::string_view argument = argv[1];
  for (const ActionEntry& entry : kActions) {
    if (argument == entry.argument) return entry.action;
  }
  return ProbeAction::None;
}

Detection Detect(const VersionFacts& facts, bool versionReadAgain) {
  Detection d;
  // versionLine is filled before the early return, so it is printed even for an unknown version. A
  // failed second read takes precedence over any row match.
  d.versionLine = VersionLine(facts);
  const char* line = nullptr;
  if (!versionReadAgain) {
    d.flag = kFlagVersionFailed;
    line = kVersionFailedLine;
  } else if (const VersionRow* row = MatchingRow(facts)) {
    d.flag = row->flag;
    line = row->line;
  } else {
    return d;  // a version the installer does not know: nothing to print or record
  }
  d.record = true;
  d.line = line;
  d.description = DescriptionFor(d.flag, line);  // points into static text, never into d
  return d;
}

std::string_view FlagDescription(int flag) {
  for (const FlagEntry& entry : kFlagTable) {
    if (entry.flag == flag) {
      return std::string_view(entry.description, strnlen(entry.description, kDescriptionSlotSize));
    }
  }
  return {};
}

// value{} zero-fills all 32 bytes, so copying at most 31 leaves the terminator and the padding in
// place: "Windows 7 " (10 bytes) is followed by 22 zeros.
std::array<uint8_t, kDescriptionValueSize> DescriptionValue(std::string_view description) {
  std::array<uint8_t, kDescriptionValueSize> value{};
  const size_t n = description.size() < value.size() - 1 ? description.size() : value.size() - 1;
  if (n > 0) std::memcpy(value.data(), description.data(), n);
  return value;
}

// Only text[0] and text[1] are kept: 8 gives '8' and 0, 10 gives '1' '0', 111 gives '1' '1', and
// -3 gives '-' '3'. The 16-byte buffer holds the text of any int.
std::array<uint8_t, kFlagTextSize> FlagText(int flag) {
  char text[16] = {};
  std::snprintf(text, sizeof text, "%d", flag);
  return {static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[1])};
}

// %02d pads one-digit flags, so the lines run 00 to 17, each followed by two spaces and the slot
// text with its trailing blanks.
std::string FlagTableText() {
  const std::string stars = std::string(33, '*') + "\n";
  std::string out = "Tool information\n" + stars;
  for (int flag = kFirstTableFlag; flag <= kLastTableFlag; ++flag) {
    const std::string_view d = FlagDescription(flag);
    char number[16];
    std::snprintf(number, sizeof number, "%02d  ", flag);
    out += number;
    out.append(d.data(), d.size());
    out += '\n';
  }
  return out + stars;
}

}  // namespace setupprobe
