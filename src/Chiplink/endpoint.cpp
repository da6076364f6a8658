// Parsing of the simulator endpoint setting. Only loopback addresses are accepted, written as
// numbers: the setting can never send a command off the machine or through a name lookup.
#include <cstdlib>
#include <string>

#include "device.h"

namespace chiplink {
namespace {

bool AllDigits(const std::string& s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsLoopbackV4(const std::string& host) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = host.find('.', start);
    bool last = part == 3;
    if (last != (dot == std::string::npos)) return false;
    std::string octet = host.substr(start, last ? std::string::npos : dot - start);
    if (!AllDigits(octet, 3) || std::atoi(octet.c_str()) > 255) return false;
    if (part == 0 && octet != "127") return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

bool ParseLoopbackEndpoint(const std::string& endpoint, std::string& host, std::string& port) {
  std::string h, p;
  if (!endpoint.empty() && endpoint[0] == '[') {
    size_t close = endpoint.find("]:");
    if (close == std::string::npos) return false;
    h = endpoint.substr(1, close - 1);
    p = endpoint.substr(close + 2);
    if (h != "::1") return false;
  } else {
    size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) return false;
    h = endpoint.substr(0, colon);
    p = endpoint.substr(colon + 1);
    if (!IsLoopbackV4(h)) return false;
  }
  if (!AllDigits(p, 5)) return false;
  long n = std::atol(p.c_str());
  if (n < 1 || n > 65535) return false;
  host = h;
  port = p;
  return true;
}

}  // namespace chiplink
