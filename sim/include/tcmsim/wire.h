// Frames of the simulator's loopback endpoint. Portable: the device driver library includes this
// header to talk to the simulator instead of the kernel driver.
//
// Every frame, in both directions, is
//     u32 length   number of bytes that follow (type and body), at most kMaxFrameBody
//     u8  type
//     body
// with all integers big-endian.
//
// Data port:
//   FrameType::IoRequest   body: u32 control code, u32 output capacity, u32 n, n input bytes
//   FrameType::IoCompletion body: u32 status (0 success, else an NTSTATUS), u32 m, m output bytes
// Control port (tests only):
//   FrameType::Control     body: u8 operation, u32 n, n argument bytes
//   FrameType::ControlReply body: u32 status (0 success), u32 m, m result bytes
// A frame whose length, type or inner counts do not add up closes the connection.
//
// Each port serves at most kMaxConnections connections at a time. One more is answered at once,
// unasked, with the frame its first request would get on a busy device (data port: a completion
// with kStatusInsufficientResources and no output; control port: a reply with
// kControlStatusBusy) and then closed.
#pragma once

#include <cstdint>
#include <optional>

#include "tcm/bytes.h"

namespace tcmsim {

constexpr uint32_t kMaxFrameBody = 64 * 1024;
constexpr uint32_t kMaxIoBuffer = 60 * 1024;
constexpr uint32_t kMaxConnections = 64;

enum class FrameType : uint8_t {
  IoRequest = 0x01,
  IoCompletion = 0x81,
  Control = 0x10,
  ControlReply = 0x90,
};

enum class ControlOp : uint8_t {
  PowerCycle = 1,   // volatile state lost, as if the machine lost power
  Sleep = 2,        // the driver's power path sees a sleep (S3) request
  Hibernate = 3,    // ... a hibernation (S4) request
  Resume = 4,       // ... the return to the working state
  Reset = 5,        // a fresh chip: state file rewritten from scratch
  SetFault = 6,     // args: u8 fault, u32 count (0 clears)
  ClearFaults = 7,
  GetLog = 8,       // args: none; result: u32 entries, then per entry the record below
  ClearLog = 9,
  Ping = 10,
};

// Fault injection: applied to the next `count` transmit requests.
enum class Fault : uint8_t {
  None = 0,
  Timeout = 1,          // the chip gives no answer within the time-out
  Garbage = 2,          // the chip answers bytes that are not a TCM answer
  RefuseLocality = 3,   // the chip does not grant the locality
  DropConnection = 4,   // the endpoint closes the connection instead of answering
  SpoilReplyHmac = 5,   // an answer carrying session HMACs has its last HMAC changed
  SpoilAnswerEnd = 6,   // a successful answer without sessions has its last byte changed (a
                        // checksum or digest that closes it)
  LoseAnswer = 7,       // the chip runs the command, and its answer is lost on the way: bytes that
                        // are not a TCM answer come back instead
};

// Log record (GetLog result), per entry: u32 sequence, u32 control code, u32 status,
// u32 n, n request bytes, u32 m, m answer bytes.

// NTSTATUS values used in completions.
constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;
constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
constexpr uint32_t kStatusIoDeviceError = 0xC0000185;
constexpr uint32_t kStatusInsufficientResources = 0xC000009A;

// Control reply statuses other than 0.
constexpr uint32_t kControlStatusFailed = 1;      // the operation failed (result: the reason)
constexpr uint32_t kControlStatusBadArguments = 2;
constexpr uint32_t kControlStatusUnknown = 3;     // no such operation
constexpr uint32_t kControlStatusBusy = 4;        // too many control connections

struct Frame {
  FrameType type = FrameType::IoRequest;
  tcm::Bytes body;
};

// Serialises one frame.
inline tcm::Bytes encodeFrame(FrameType type, const tcm::Bytes& body) {
  tcm::Writer w;
  w.u32(static_cast<uint32_t>(body.size() + 1)).u8(static_cast<uint8_t>(type)).bytes(body);
  return w.take();
}

// Length of the frame body announced by a 4-byte prefix, or nullopt when it is out of range.
inline std::optional<uint32_t> frameBodyLength(const uint8_t prefix[4]) {
  tcm::Reader r(prefix, 4);
  uint32_t n = 0;
  r.u32(n);
  if (n < 1 || n > kMaxFrameBody) return std::nullopt;
  return n;
}

struct IoRequestFrame {
  uint32_t code = 0;
  uint32_t outputCapacity = 0;
  tcm::Bytes input;
};

inline tcm::Bytes encodeIoRequest(const IoRequestFrame& f) {
  tcm::Writer w;
  w.u32(f.code).u32(f.outputCapacity).sized32(f.input);
  return encodeFrame(FrameType::IoRequest, w.data());
}

// Parses an IoRequest body; the counts must account for every byte.
inline bool decodeIoRequest(const tcm::Bytes& body, IoRequestFrame& out) {
  tcm::Reader r(body);
  IoRequestFrame f;
  if (!r.u32(f.code) || !r.u32(f.outputCapacity) || !r.sized32(f.input) || !r.empty()) return false;
  if (f.input.size() > kMaxIoBuffer || f.outputCapacity > kMaxIoBuffer) return false;
  out = std::move(f);
  return true;
}

struct IoCompletionFrame {
  uint32_t status = 0;
  tcm::Bytes output;
};

inline tcm::Bytes encodeIoCompletion(const IoCompletionFrame& f) {
  tcm::Writer w;
  w.u32(f.status).sized32(f.output);
  return encodeFrame(FrameType::IoCompletion, w.data());
}

inline bool decodeIoCompletion(const tcm::Bytes& body, IoCompletionFrame& out) {
  tcm::Reader r(body);
  IoCompletionFrame f;
  if (!r.u32(f.status) || !r.sized32(f.output) || !r.empty()) return false;
  out = std::move(f);
  return true;
}

struct ControlFrame {
  ControlOp op = ControlOp::Ping;
  tcm::Bytes args;
};

inline tcm::Bytes encodeControl(const ControlFrame& f) {
  tcm::Writer w;
  w.u8(static_cast<uint8_t>(f.op)).sized32(f.args);
  return encodeFrame(FrameType::Control, w.data());
}

inline bool decodeControl(const tcm::Bytes& body, ControlFrame& out) {
  tcm::Reader r(body);
  uint8_t op = 0;
  ControlFrame f;
  if (!r.u8(op) || !r.sized32(f.args) || !r.empty()) return false;
  f.op = static_cast<ControlOp>(op);
  out = std::move(f);
  return true;
}

struct ControlReplyFrame {
  uint32_t status = 0;
  tcm::Bytes result;
};

inline tcm::Bytes encodeControlReply(const ControlReplyFrame& f) {
  tcm::Writer w;
  w.u32(f.status).sized32(f.result);
  return encodeFrame(FrameType::ControlReply, w.data());
}

inline bool decodeControlReply(const tcm::Bytes& body, ControlReplyFrame& out) {
  tcm::Reader r(body);
  ControlReplyFrame f;
  if (!r.u32(f.status) || !r.sized32(f.result) || !r.empty()) return false;
  out = std::move(f);
  return true;
}

}  // namespace tcmsim
