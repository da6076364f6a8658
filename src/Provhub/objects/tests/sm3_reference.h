// OpenSSL's SM3 as the independent reference of the digest tests.
#pragma once

#include "tcm/bytes.h"

namespace provhub_test {

tcm::Bytes OpenSslSm3(const tcm::Bytes& message);

}  // namespace provhub_test
