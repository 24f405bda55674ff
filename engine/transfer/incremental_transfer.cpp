// Sending a file as a delta against the copy the server holds.
#include <chrono>
#include <limits>
#include <memory>

#include "engine/logging/trace.h"
#include "engine/protocol/coding.h"
#include "engine/protocol/protocol_codes.h"
#include "engine/transfer/block_compression.h"
#include "engine/transfer/checksums.h"
#include "engine/transfer/delta_search.h"
#include "engine/transfer/transfer_engine.h"
#include "engine/transport/socket_stream.h"

namespace nimbal {
namespace {

// Backs up a file by receiving the checksum records of the server's copy, searching the local file
// for matching blocks and sending data for the rest. SendIncrementalFile reads the records, opens
// the file, sends its header, fills checksum_table_ and passes control to RunDeltaSearch, which
// reports its finds to DeltaSender. A match goes out as a bare record, a literal as a record, a
// length and encrypted bytes, and a default record closes the stream. The pause and cancel state
// belongs to the engine, and BeforeAlignedBlock refreshes it as the search goes on.
constexpr int32_t kPausedRecheckMs = 500;
constexpr int32_t kServerHasNoDelta = -5;
// The connection was given up by this side (WSAECONNABORTED).
constexpr int32_t kConnectionAborted = 10053;

}  // namespace

// Sends what the delta search finds: match records, and literal records
// with their data, compressed as the server's copy was stored.
class CTransferEngine::DeltaSender : public DeltaSink {
 public:
  // The path and the folder are kept as references, so both strings must outlive the sender.
  // progress and backed_up_bytes may be null.
  DeltaSender(CTransferEngine* engine, const std::string& path, const std::string& account_folder,
              TransferProgress* progress, bool compress_literals, int64_t* backed_up_bytes)
      : engine_(engine),
        path_(path),
        account_folder_(account_folder),
        progress_(progress),
        compress_(compress_literals),
        backed_up_(backed_up_bytes) {}

  // Counts raw literal bytes before compression and encryption. SendIncrementalFile returns this
  // number on success.
  int64_t literal_bytes() const { return literal_bytes_; }

  // A nonzero result is meant to end the search; SendIncrementalFile hands any nonzero search
  // result other than kDeltaReadError to its caller unchanged.
  int32_t BeforeAlignedBlock() override {
    // With 0 for scheduled, CheckCancel does not read the scheduler's status file. It still
    // reports a user's cancel or a scheduler stop that was noticed earlier.
    if (engine_->CheckCancel(account_folder_, progress_, 0) == 1) {
      if (progress_ != nullptr) progress_->SetStatusText("Cancelling Please wait...");
      return kTransferCancelled;
    }
    while (progress_ != nullptr && progress_->IsPaused()) engine_->Sleep(kPausedRecheckMs);
    // May change pause_count_, which Match and Literal test before they send.
    engine_->ReadSlider(progress_);
    return 0;
  }

  // Sends no file data: the block id, the file offset and the raw length describe the matched
  // block. region_length is separate from raw_length and goes only to the progress and the backed
  // up count.
  int32_t Match(DeltaStep step, int32_t block_id, int64_t offset, int32_t raw_length,
                int32_t region_length) override {
    // The test for a positive count matters because WaitBandwidthPause sleeps at least one
    // millisecond even when pause_count_ is 0.
    if (step == DeltaStep::kAlignedMatch && engine_->pause_count_ > 0) {
      engine_->WaitBandwidthPause(progress_);
    }
    DeltaRecord record;
    record.block_id = block_id;
    record.file_offset = offset;
    record.description.raw_length = raw_length;
    std::string bytes;
    record.EncodeTo(&bytes);
    if (engine_->client_->SendRecord(bytes.data(), static_cast<int32_t>(bytes.size())) !=
        protocol::kOk) {
      // The step changes nothing in what was sent; it picks the trace text and the result code.
      // Aligned matches and the default case share ERROR_SEND_MATCH, the short and rolling ones
      // ERROR_SEND_ROLLING_MATCH.
      switch (step) {
        case DeltaStep::kAlignedMatch:
          Trace("(Incremental Backup)Error in sending the match chksum(Match ) %s", path_.c_str());
          return Failed(ERROR_SEND_MATCH);
        case DeltaStep::kShortMatch:
          Trace("(Incremental Backup)Error in sending Rolling match%s", path_.c_str());
          return Failed(ERROR_SEND_ROLLING_MATCH);
        case DeltaStep::kRollingMatch:
          Trace("(Incremental Backup)Error in sending the match(ROLLING)  %s", path_.c_str());
          return Failed(ERROR_SEND_ROLLING_MATCH);
        default:
          Trace("(Incremental Backup)Error in sending the match block(END OF BLOCK) %s",
                path_.c_str());
          return Failed(ERROR_SEND_MATCH);
      }
    }
    // Reached after a successful send, so a failed record is not counted as backed up.
    Report(region_length);
    return 0;
  }

  int32_t Literal(DeltaStep step, int64_t offset, const unsigned char* bytes, size_t n) override {
    // Only these two steps wait for the bandwidth pause; the short and end-of-block literals go
    // out without one.
    if ((step == DeltaStep::kAlignedLiteral || step == DeltaStep::kRolling30KB) &&
        engine_->pause_count_ > 0) {
      engine_->WaitBandwidthPause(progress_);
    }
    if (SendMatchNonMatch(offset, bytes, n) != protocol::kOk) {
      switch (step) {
        case DeltaStep::kAlignedLiteral:
          Trace("(Incremental Backup)Error in sending the nonmatch Block(NeedFullBackup) %s",
                path_.c_str());
          return Failed(ERROR_SEND_LITERAL);
        case DeltaStep::kShortLiteral:
          Trace("(Incremental Backup)Error in sending the nonmatch Block(bLessBlockSize) %s",
                path_.c_str());
          return Failed(ERROR_SEND_LITERAL);
        case DeltaStep::kRolling30KB:
          Trace("(Incremental Backup)Error in sending the nonmatch Block(ROLLING 30KB) %s",
                path_.c_str());
          return Failed(ERROR_SEND_ROLLING_LITERAL);
        case DeltaStep::kEndBlock:
          Trace("(Incremental Backup)Error in sending the nonmatch Block(End BLOCK) %s",
                path_.c_str());
          return Failed(ERROR_SEND_ROLLING_LITERAL);
        case DeltaStep::kEndBlockRoll:
          Trace("(Incremental Backup)Error in sending the nonmatch Block(END BLOCK ROLL) %s",
                path_.c_str());
          return Failed(ERROR_SEND_ROLLING_LITERAL);
        default:
          Trace("(Incremental Backup)Error in sending the nonmatch Block(END OF BLOCK)%s",
                path_.c_str());
          return Failed(ERROR_SEND_LITERAL);
      }
    }
    // Adds the raw length n, not the encrypted length, so the total does not depend on how well
    // the data compressed.
    literal_bytes_ += static_cast<int64_t>(n);
    Report(static_cast<int64_t>(n));
    return 0;
  }

 private:
  // One literal record, its length and its data. 0 or -1.
  int32_t SendMatchNonMatch(int64_t offset, const unsigned char* bytes, size_t n) {
    DeltaRecord record;
    record.block_id = DeltaRecord::kLiteral;
    record.file_offset = offset;
    // The weak checksum, the byte sum and the MD5 cover the raw bytes. The sent checksum further
    // down covers the encrypted bytes, so the record describes both forms.
    const WeakChecksum sum = ComputeWeakChecksum(bytes, n);
    BlockDescription& d = record.description;
    d.raw_length = static_cast<int32_t>(n);
    d.weak_checksum = sum.weak;
    d.byte_sum = sum.byte_sum;
    d.md5 = ComputeMd5(bytes, n);
    const unsigned char* plain = bytes;
    size_t plain_length = n;
    // Declared outside the branch because plain points into this buffer until the encryption has
    // run.
    std::unique_ptr<unsigned char[]> packed;
    if (compress_) {
      // capacity goes in as the size of the buffer and comes back as the compressed length, which
      // is why it becomes plain_length afterwards.
      size_t capacity = CompressionCapacity(n);
      packed.reset(new unsigned char[capacity]);
      if (CompressBlock(bytes, n, packed.get(), &capacity) != kCompressionOk) {
        Trace("SendMatchNonMatch Failed");
        return protocol::kFailed;
      }
      plain = packed.get();
      plain_length = capacity;
    }
    CipherBuffer encrypted;
    size_t encrypted_length = 0;
    (void)engine_->cipher_->EncryptBlockAES(plain, plain_length, &encrypted, &encrypted_length);
    // The status of the encryption is dropped, so a null buffer is the sign of failure. Nothing of
    // this literal has been sent at this point.
    if (encrypted == nullptr) {
      Trace("SendMatchNonMatch Failed");
      return protocol::kFailed;
    }
    // Both sent fields have to be filled in before EncodeTo, since the record travels ahead of the
    // data it describes.
    d.sent_length = static_cast<int32_t>(encrypted_length);
    d.sent_weak_checksum = ComputeWeakChecksum(encrypted.get(), encrypted_length).weak;
    std::string bytes_out;
    record.EncodeTo(&bytes_out);
    protocol::CProtocolClient* client = engine_->client_;
    if (client->SendRecord(bytes_out.data(), static_cast<int32_t>(bytes_out.size())) !=
        protocol::kOk) {
      Trace("SendMatchNonMatch Failed");
      return protocol::kFailed;
    }
    // The encrypted length goes out a second time as four bytes between the record and the data,
    // although the record already carries it as sent_length.
    char length[4];
    coding::EncodeFixed32(length, static_cast<uint32_t>(d.sent_length));
    // SendBuffer is judged by the number of bytes it returns, unlike SendRecord, which returns a
    // protocol status. A short count is a failure.
    if (client->SendBuffer(length, 4) != 4) {
      Trace("BufferLength Failed");
      return protocol::kFailed;
    }
    if (client->SendBuffer(reinterpret_cast<const char*>(encrypted.get()), d.sent_length) !=
        d.sent_length) {
      Trace("EncryptBuffer Failed");
      return protocol::kFailed;
    }
    return protocol::kOk;
  }

  // Skips zero and negative lengths, so neither the progress nor the total can move backwards.
  void Report(int64_t n) {
    if (n <= 0) return;
    if (progress_ != nullptr) (void)progress_->UpdateProgress(n);
    if (backed_up_ != nullptr) *backed_up_ += n;
  }

  // Traces the total reached so far and returns the given result unchanged, so a caller can log
  // and leave in one statement.
  int32_t Failed(int32_t result) {
    Trace("Incr backed up Size = %lld",
          static_cast<long long>(backed_up_ != nullptr ? *backed_up_ : 0));
    return result;
  }

  CTransferEngine* engine_;
  const std::string& path_;
  const std::string& account_folder_;
  TransferProgress* progress_;
  bool compress_;
  int64_t* backed_up_;
  int64_t literal_bytes_ = 0;
};

// Returns the number of raw literal bytes sent, which is 0 when the search found matches only, or
// a failure code. The caller therefore has to tell a count from a code by its value.
int32_t CTransferEngine::SendIncrementalFile(const std::string& path, const char* status_record,
                                             int64_t* backed_up_bytes,
                                             const std::string& account_folder,
                                             TransferProgress* progress) {
  Trace("Before Receive len");
  char count_bytes[4];
  if (client_->ReceiveBuffer(count_bytes, 4) != 4) return kTransferFailed;
  const int32_t count = coding::DecodeInt32(count_bytes);
  Trace("Receive = Len %ld", static_cast<long>(count));
  // This value and any other negative count give the same result; the other ones are traced as
  // well.
  if (count == kServerHasNoDelta) return ERROR_NO_INCREMENTAL;
  if (count < 0) {
    Trace("Read negative value %d", count);
    return ERROR_NO_INCREMENTAL;
  }
  if (count > kMaxChecksumRecords) {
    // Nothing is allocated for a count beyond the bound; the records stay
    // unread, so the connection cannot go on: it is closed as broken and the
    // driver's resume takes over.
    Trace("(IncrementalBackup) Fail");
    client_->Disconnect();
    transport::LastStreamError() = {transport::kStreamErrorConnection, kConnectionAborted};
    return ERROR_RECEIVE_CHECKSUMS;
  }
  // The count is widened to 64 bits before the multiplication, so the product cannot wrap in 32
  // bits.
  const int64_t record_bytes = int64_t{count} * static_cast<int64_t>(ChecksumRecord::kEncodedSize);
  std::string records(static_cast<size_t>(record_bytes), '\0');
  // A count of 0 is valid: nothing is read, the table stays empty and the search runs without
  // known blocks.
  if (count > 0 && client_->ReceiveBuffer(records.data(), static_cast<int32_t>(record_bytes)) !=
                       static_cast<int32_t>(record_bytes)) {
    Trace("(IncrementalBackup) Fail");
    return ERROR_RECEIVE_CHECKSUMS;
  }
  Trace("Received checksum record");

  extension_ = GetFileExtension(path);
  OpenFile of;
  // The file is opened after all records have been read, so none of them is left in the connection
  // when the open fails. The server still gets a header, one that says the file was not opened.
  if (!OpenForTransfer(path, true, &of)) {
    Trace("[NOT SUCCESS]- GetLastError = : %d ", of.error);
    (void)client_->SendInteger(protocol::COMMAND_FILE_HEADER);
    const int32_t sent = SendNotOpenedHeader();
    Trace("[NOT SUCCESS](IncrementalBackup)File Not Opened%s", path.c_str());
    // Once the server has been told, the file counts as not read. If that header cannot be sent
    // either, the result is a send error instead.
    if (sent == protocol::kOk) return kTransferFileNotRead;
    Trace("(IncrementalBackup)Error in SendFileHeader func%s", path.c_str());
    return ERROR_SEND_FILE_HEADER_INFO;
  }
  const bool dmp = extension_ == "dmp";
  BuildHeader(of);
  (void)client_->SendInteger(protocol::COMMAND_FILE_HEADER);
  if (SendHeader() != protocol::kOk) {
    Trace("(IncrementalBackup)Error in SendFileHeader func%s", path.c_str());
    return ERROR_SEND_FILE_HEADER_INFO;
  }

  DeltaOptions options;
  options.no_sliding = dmp;
  // The table is a member and may hold entries of an earlier file, because the error returns after
  // the search do not clear it.
  checksum_table_.Clear();
  // A single record can be a marker that asks for a full backup instead of describing a block. It
  // is then kept out of the table; otherwise the loop below inserts it like any other.
  if (count == 1) {
    ChecksumRecord only;
    (void)ChecksumRecord::DecodeFrom(records.data(), records.size(), &only);
    options.need_full = only.IsNeedFullBackup();
  }
  if (!options.need_full) {
    // Record i starts at byte i * 40, so record 2 is read from byte 80. The stride has to agree
    // with ChecksumRecord::kEncodedSize, which sized the buffer.
    for (int32_t i = 0; i < count; ++i) {
      ChecksumRecord r;
      (void)ChecksumRecord::DecodeFrom(records.data() + static_cast<size_t>(i) * 40, 40, &r);
      checksum_table_.Insert(r);
    }
  }
  records = std::string();
  Trace("Started while do to send");

  // A zero byte at this offset turns compression on. With any other value literals are sent
  // uncompressed, though still encrypted.
  const bool compress_literals = status_record[kStatusNoCompressionOffset] == 0;
  DeltaSender sender(this, path, account_folder, progress, compress_literals, backed_up_bytes);
  const int32_t searched = RunDeltaSearch(&of.file, header_.file_size, &checksum_table_, options,
                                          &sender);
  // The local file could not be read part way. The four-byte kClientReadError goes out where the
  // next record would start, and if that succeeds the file is reported as not read.
  if (searched == kDeltaReadError) {
    of.file.Close();
    char value[4];
    coding::EncodeFixed32(value, static_cast<uint32_t>(kClientReadError));
    if (client_->SendBuffer(value, 4) != 4) {
      Trace("[NOT SUCESS]-(FullBackup)Not Able to Read the Block ");
      return ERROR_SEND_READ_ERROR;
    }
    return kTransferFileNotRead;
  }
  if (searched != 0) return searched;
  Trace("Finished sending file");
  of.file.Close();
  checksum_table_.Clear();
  std::string end;
  // A record with its default values marks the end of the delta.
  DeltaRecord{}.EncodeTo(&end);
  if (client_->SendRecord(end.data(), static_cast<int32_t>(end.size())) != protocol::kOk) {
    return ERROR_SEND_MATCH;
  }
  // The whole delta and its end record are already out here, yet a cancel still replaces the byte
  // count as the result.
  if (CheckCancel(account_folder, progress, 0) == 1) return kTransferCancelled;
  // A result above the 32-bit range would read as a failure code.
  return static_cast<int32_t>(
      std::min<int64_t>(sender.literal_bytes(), std::numeric_limits<int32_t>::max()));
}

}  // namespace nimbal
