/*
 * Moves integers, counted bytes, fixed records and packed lists between the engine and the server
 * over one connection. The repeating operations go through WriteRepeated or ReadRepeated, which
 * charge failed attempts to a RetryBudget; overloads without a budget parameter make their own.
 * Values travel over stream_, while channel_ is set when the client owns that connection, and
 * Connect and Disconnect act on it. An owned channel has to be connected before values are moved.
 * Announced lengths are checked before a buffer is sized for them, and a bad one ends in
 * RejectAnnouncedLength.
 */
#include "engine/protocol/protocol_client.h"

#include <algorithm>

#include "engine/logging/trace.h"
#include "engine/protocol/coding.h"
#include "engine/transport/socket_stream.h"
#include "engine/transport/transport_codes.h"
#include "platform/errors.h"

namespace nimbal::protocol {
namespace {

constexpr size_t kRecord64Size = 64;
// Bytes whose length the peer announced are read in pieces of this size, the
// buffer growing with what arrived, never allocated ahead of the data.
constexpr size_t kReceivePiece = 4 << 20;
// Large reads of a known size go to the stream in pieces a 32-bit count holds.
constexpr size_t kLargeReadPiece = 1 << 30;

// A length beyond its bound leaves the stream at an unknown place, like a
// broken read; it is recorded as a message too long for the engine.
int32_t RejectAnnouncedLength() {
  // LastStreamError hands out a reference, so this replaces whatever was recorded before, and the
  // caller sees the length problem instead of an older socket error.
  transport::LastStreamError() =
      transport::StreamError{transport::kStreamErrorConnection, platform::kWsaEmsgsize};
  return kFailed;
}

}  // namespace

// The class declares channel_ before stream_, so the channel exists when stream_ takes its
// pointer. Swapping the declarations would make stream_ read a channel_ that is not yet built.
CProtocolClient::CProtocolClient()
    : channel_(std::make_unique<transport::CSecureChannel>()), stream_(channel_.get()) {}

// channel_ stays empty, which is how the other methods recognise a caller's connection. The client
// does not delete the pointer, so the connection must stay valid while the client is used.
CProtocolClient::CProtocolClient(transport::Connection* stream) : stream_(stream) {}

CProtocolClient::~CProtocolClient() = default;

void CProtocolClient::SetCertificateFolder(const std::string& folder) {
  if (channel_) channel_->SetCertificateFolder(folder);
}

int32_t CProtocolClient::Connect(const transport::ConnectionSettings& settings) {
  // Without a channel the answer rests on the pointer: 0 for a given connection,
  // kConnectNotPossible for a null one. The settings are not looked at.
  if (!channel_) return stream_ != nullptr ? 0 : kConnectNotPossible;
  int32_t created = channel_->CreateClient();
  // These two codes stop the attempt; any other answer of CreateClient goes on to connect.
  if (created == transport::kTlsLibraryInitFailed ||
      created == transport::kRootCertificateNotLoaded) {
    return kConnectNotPossible;
  }
  int32_t result = channel_->Connect(settings);
  // After this folding a caller cannot tell these two codes from a context failure by the answer
  // alone.
  if (result == transport::kConnectSocksGreetingFailed ||
      result == transport::kConnectNoConnectionObject) {
    return kConnectNotPossible;
  }
  return result;
}

// The result of closing is dropped, and a connection owned by the caller is left open.
int32_t CProtocolClient::Disconnect() {
  if (channel_) (void)channel_->CloseConnection();
  return kOk;
}

int32_t CProtocolClient::SetClientTimeout(int32_t seconds) {
  client_timeout_ = seconds;
  return 1;
}

// Each attempt restarts at data, not where the last one stopped, so bytes that got through before
// a failure appear twice on the wire: 600 cut after two bytes goes out as 58 02 58 02 00 00.
bool CProtocolClient::WriteRepeated(const char* data, int32_t n, RetryBudget& budget) {
  while (transport::WriteExact(*stream_, data, n) != n) {
    if (!budget.CountFailure()) return false;
  }
  return true;
}

// Each attempt fills data from its start again. When the budget runs out, data may hold part of a
// value and must not be used.
bool CProtocolClient::ReadRepeated(char* data, int32_t n, RetryBudget& budget) {
  while (transport::ReadExact(*stream_, data, n) != n) {
    if (!budget.CountFailure()) return false;
  }
  return true;
}

bool CProtocolClient::WriteInteger(int32_t value, RetryBudget& budget) {
  char buf[kIntegerSize];
  // The cast keeps the bit pattern of negative values: -1 goes out as FF FF FF FF.
  coding::EncodeFixed32(buf, static_cast<uint32_t>(value));
  return WriteRepeated(buf, kIntegerSize, budget);
}

int32_t CProtocolClient::SendInteger(int32_t value) {
  RetryBudget budget;
  return SendInteger(value, budget);
}

int32_t CProtocolClient::SendInteger(int32_t value, RetryBudget& budget) {
  return WriteInteger(value, budget) ? kOk : kFailed;
}

int32_t CProtocolClient::SendCommand(int32_t code) { return SendInteger(code); }

int32_t CProtocolClient::SendCommand(int32_t code, RetryBudget& budget) {
  return SendInteger(code, budget);
}

int32_t CProtocolClient::ReceiveInteger(int32_t* value) {
  RetryBudget budget;
  return ReceiveInteger(value, budget);
}

int32_t CProtocolClient::ReceiveInteger(int32_t* value, RetryBudget& budget) {
  char buf[kIntegerSize];
  if (!ReadRepeated(buf, kIntegerSize, budget)) return kFailed;
  int32_t received = coding::DecodeInt32(buf);
  // This -1 arrived intact, so it costs no attempt and is kept apart from kFailed. *value keeps
  // its old content in both cases.
  if (received == kServerDatabaseError) return ERROR_DB_SERVER;
  *value = received;
  return kOk;
}

int32_t CProtocolClient::ReceiveInt64(int64_t* value) {
  char buf[kLongIntegerSize];
  if (transport::ReadExact(*stream_, buf, kLongIntegerSize) != kLongIntegerSize) return kFailed;
  *value = coding::DecodeInt64(buf);
  return kOk;
}

// The answer is a byte count, not kOk: sending 20 bytes answers 20, so callers compare it with n.
int32_t CProtocolClient::SendBuffer(const char* bytes, int32_t n) {
  return transport::WriteExact(*stream_, bytes, n);
}

int32_t CProtocolClient::ReceiveBuffer(char* bytes, int32_t n) {
  return transport::ReadExact(*stream_, bytes, n);
}

int32_t CProtocolClient::SendLengthAndBuffer(const char* bytes, int32_t n) {
  // With separate budgets, twenty failures on the length and twenty on the bytes still end in kOk.
  // The overload below, given a fresh budget, would stop at the first failure on the bytes, its
  // 21st.
  RetryBudget length_budget;
  if (!WriteInteger(n, length_budget)) return kFailed;
  RetryBudget bytes_budget;
  return WriteRepeated(bytes, n, bytes_budget) ? kOk : kFailed;
}

int32_t CProtocolClient::SendLengthAndBuffer(const char* bytes, int32_t n, RetryBudget& budget) {
  if (!WriteInteger(n, budget)) return kFailed;
  return WriteRepeated(bytes, n, budget) ? kOk : kFailed;
}

int32_t CProtocolClient::SendCountedText(const std::string& text) {
  // c_str() carries the terminating zero byte that L counts.
  return SendLengthAndBuffer(text.c_str(), static_cast<int32_t>(text.size() + 1));
}

int32_t CProtocolClient::SendRecord(const char* record, int32_t size) {
  RetryBudget budget;
  return SendRecord(record, size, budget);
}

// The size is not sent, so both sides must already agree on it.
int32_t CProtocolClient::SendRecord(const char* record, int32_t size, RetryBudget& budget) {
  return WriteRepeated(record, size, budget) ? kOk : kFailed;
}

int32_t CProtocolClient::ReceiveRecords64(char* records, int32_t count) {
  RetryBudget budget;
  return ReceiveRecords64(records, count, budget);
}

int32_t CProtocolClient::ReceiveRecords64(char* records, int32_t count, RetryBudget& budget) {
  // The count is the one the engine sent; the caller holds room for it.
  if (count < 0) return RejectAnnouncedLength();
  // Widened before multiplying: 40,000,000 records make 2,560,000,000 bytes, more than an int32_t
  // holds.
  size_t total = static_cast<size_t>(count) * kRecord64Size;
  for (size_t done = 0; done < total;) {
    // Those 2,560,000,000 bytes are read as two pieces of 1,073,741,824 and one of 412,516,352, so
    // the cast below stays in range. A failed attempt repeats its own piece, not the earlier ones.
    size_t piece = std::min(total - done, kLargeReadPiece);
    if (!ReadRepeated(records + done, static_cast<int32_t>(piece), budget)) return kFailed;
    done += piece;
  }
  return kOk;
}

int32_t CProtocolClient::SendTotalFilePaths(const char* compressed, int32_t plain_length,
                                            int32_t compressed_length, int32_t count) {
  RetryBudget budget;
  if (!WriteInteger(count, budget)) {
    Trace("(Backup) Send error lFileCount = %d", count);
    return kFailed;
  }
  // The count is the whole message here, so the pointer may be null and the lengths are not used.
  if (count <= 0) return kOk;
  if (!WriteInteger(compressed_length, budget)) {
    Trace("(Backup) Send error CompressLen = %d", compressed_length);
    return kFailed;
  }
  if (!WriteInteger(plain_length, budget)) {
    Trace("(Backup) Send error FilePathLen = %d", plain_length);
    return kFailed;
  }
  Trace("(Backup) CompressLen : = %ld", static_cast<long>(compressed_length));
  if (!WriteRepeated(compressed, compressed_length, budget)) {
    Trace("(Backup) Send File Path error ");
    return kFailed;
  }
  return kOk;
}

int32_t CProtocolClient::SendPackedList(const char* compressed, int32_t compressed_length,
                                        int32_t plain_length, int32_t count) {
  RetryBudget budget;
  return SendPackedList(compressed, compressed_length, plain_length, count, budget);
}

int32_t CProtocolClient::SendPackedList(const char* compressed, int32_t compressed_length,
                                        int32_t plain_length, int32_t count,
                                        RetryBudget& budget) {
  // The order of the && chain is the order on the wire, and the first value that cannot be written
  // stops the rest. The lengths go out even for count 0, so an empty list is three zero integers.
  bool ok = WriteInteger(count, budget) && WriteInteger(plain_length, budget) &&
            WriteInteger(compressed_length, budget) &&
            WriteRepeated(compressed, compressed_length, budget);
  return ok ? kOk : kFailed;
}

int32_t CProtocolClient::SendCentralizedLogList(const char* compressed, int32_t compressed_length,
                                                int32_t plain_length, int32_t count) {
  RetryBudget budget;
  if (!WriteInteger(count, budget)) {
    Trace("(Backup) Send error lFileCount = %d", count);
    return kFailed;
  }
  if (count <= 0) return kOk;
  if (!WriteInteger(plain_length, budget)) {
    Trace("(Backup) Send error CompressLen = %d", plain_length);
    return kFailed;
  }
  if (!WriteInteger(compressed_length, budget)) {
    Trace("(Backup) Send error FilePathLen = %d", compressed_length);
    return kFailed;
  }
  Trace("(Backup) CompressLen : = %ld", static_cast<long>(plain_length));
  return WriteRepeated(compressed, compressed_length, budget) ? kOk : kFailed;
}

int32_t CProtocolClient::ReceiveLength(int32_t* length, int32_t max_length, RetryBudget& budget) {
  char buf[kIntegerSize];
  if (!ReadRepeated(buf, kIntegerSize, budget)) return kFailed;
  int32_t announced = coding::DecodeInt32(buf);
  // Just the upper bound is checked. A -1 comes back as a plain number, where ReceiveInteger would
  // turn it into ERROR_DB_SERVER.
  if (announced > max_length) return RejectAnnouncedLength();
  *length = announced;
  return kOk;
}

int32_t CProtocolClient::ReceiveBytes(std::string* bytes, int32_t n, RetryBudget& budget) {
  if (n < 0) return RejectAnnouncedLength();
  // Collected in a local string, so a failure leaves *bytes as it was.
  std::string buffer;
  const size_t total = static_cast<size_t>(n);
  while (buffer.size() < total) {
    size_t done = buffer.size();
    // Ten MiB arrive as pieces of 4, 4 and 2 MiB; the string's size runs at most one piece ahead
    // of the data received.
    size_t piece = std::min(total - done, kReceivePiece);
    buffer.resize(done + piece);
    if (!ReadRepeated(buffer.data() + done, static_cast<int32_t>(piece), budget)) return kFailed;
  }
  *bytes = std::move(buffer);
  return kOk;
}

int32_t CProtocolClient::ReceiveCountedBytes(std::string* bytes, int32_t max_length,
                                             RetryBudget& budget) {
  int32_t length = 0;
  if (ReceiveLength(&length, max_length, budget) != kOk) return kFailed;
  // ReceiveLength lets negative lengths through, so they are refused here.
  if (length < 0) return RejectAnnouncedLength();
  return ReceiveBytes(bytes, length, budget);
}

int32_t CProtocolClient::ReceiveCountedText(std::string* text) {
  // One budget covers the length and the body, and *text is replaced after the whole body has
  // arrived.
  RetryBudget budget;
  std::string body;
  if (ReceiveCountedBytes(&body, kMaxCountedTextBytes, budget) != kOk) return kFailed;
  *text = TextFromCountedBody(body);
  return kOk;
}

}  // namespace nimbal::protocol
