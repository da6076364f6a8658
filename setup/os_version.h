// The operating-system version tool's portable part: its options, the table of version flags,
// the decision from version facts to a flag and the bytes it records for the installer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace setupprobe {

enum class ProbeAction { None, PrintFlagTable, DetectVersion };

// Only the first argument counts, compared case-sensitively.
ProbeAction ActionFor(int argc, const char* const* argv);

inline constexpr int kFlagVersionFailed = -3;
inline constexpr int kFirstTableFlag = 0;
inline constexpr int kLastTableFlag = 17;
inline constexpr size_t kDescriptionSlotSize = 64;   // each description lives in a slot this big
inline constexpr size_t kDescriptionValueSize = 32;  // bytes written for "osDescription"
inline constexpr size_t kFlagTextSize = 2;           // bytes written for "OsprobeFlag"

inline constexpr uint32_t kPlatformWindows = 1;  // the 95/98/Me family
inline constexpr uint32_t kPlatformNt = 2;
inline constexpr uint32_t kProductWorkstation = 1;

// What the system reports about itself, gathered by the caller.
struct VersionFacts {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t platformId = 0;
  uint32_t productType = 0;
  bool x64Processor = false;  // native processor architecture is x64
  bool serverR2 = false;      // the system metric for the R2 release of Server 2003 is set
};

// The outcome of detection: what to print and what (if anything) to record.
struct Detection {
  bool record = false;          // a row matched, or the version could not be read again
  int flag = 0;                 // valid when record is set
  std::string_view description;  // registry description, valid when record is set
  std::string line;             // the line naming the version (empty when no row matched)
  std::string versionLine;      // the raw version numbers, always printed
};

// `versionReadAgain` is false when the second read of the extended version record failed.
Detection Detect(const VersionFacts& facts, bool versionReadAgain);

// Description of a table flag (0 to 17) as stored in its slot, trailing blanks included;
// empty for other numbers.
std::string_view FlagDescription(int flag);

// The "osDescription" bytes: the text, its terminating zero and zero padding. A description
// longer than 31 bytes is cut to 31 so that the value always ends in a zero.
std::array<uint8_t, kDescriptionValueSize> DescriptionValue(std::string_view description);

// The "OsprobeFlag" bytes: the first two bytes of the flag's decimal text (with its
// terminating zero for a one-digit flag, without one for longer texts).
std::array<uint8_t, kFlagTextSize> FlagText(int flag);

// The help output: a heading, a line of asterisks, one line per flag and the asterisks again.
std::string FlagTableText();

}  // namespace setupprobe
