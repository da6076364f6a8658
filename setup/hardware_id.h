// Recognising the chip's device by the first entry of its hardware-ID list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace setupprobe {

// The hardware IDs the chip's device is enumerated with.
inline constexpr std::string_view kChipHardwareIds[] = {
    "*QVK0101",
    "ACPI\\QVK0101",
    "ACPI\\VEN_QVK&DEV_0101",
};

// The first string of a hardware-ID list (a sequence of zero-terminated strings). The string
// ends at its terminating zero or, for a list that is not terminated, at the end of the bytes
// given: nothing beyond `length` is ever looked at.
std::string_view FirstHardwareId(const uint8_t* data, size_t length);

// True when the first hardware ID of the list equals one of the chip's IDs, ignoring the case
// of ASCII letters.
bool ListStartsWithChipId(const uint8_t* data, size_t length);

}  // namespace setupprobe
