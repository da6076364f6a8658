/*
 * Each Write keeps its line as the last one, echoes it outside a service, then opens the event
 * source, reports the line and closes the source again.
 */
#include "comkit/event_log.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace comkit {

void EventLogger::Write(const char* text) {
  char line[256];
  std::snprintf(line, sizeof line, "%s", text ? text : "");
  last_ = line;
  if (!service_) {
    std::printf("%s\n", line);
    std::fflush(stdout);
  }
  HANDLE source = RegisterEventSourceW(nullptr, source_.c_str());
  // A failed registration skips only the event log.
  if (!source) return;
  const char* strings[1] = {line};
  ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

}  // namespace comkit
