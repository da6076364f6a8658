// The log lines of a service process: each is cut to 255 characters, printed on standard output
// when the process does not run as a service, and reported to the Windows event log as an
// information event (category 0, event id 0, one string) under the service's name as source.
#pragma once

#include <string>

namespace comkit {

class EventLogger {
 public:
  explicit EventLogger(std::wstring source) : source_(std::move(source)) {}
  void SetRunningAsService(bool service) { service_ = service; }
  void Write(const char* text);
  // The last line written (for the process's own checks and tests).
  const std::string& LastLine() const { return last_; }

 private:
  std::string last_;
  std::wstring source_;
  bool service_ = false;
};

}  // namespace comkit
