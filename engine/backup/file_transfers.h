// The transfer engine's operations a backup job drives, behind one small
// interface: the job decides what happens to a file from the result of each
// call, and never looks inside a transfer.
//
// EngineTransfers is the implementation over CTransferEngine that command 1
// runs with. Used by the command's thread only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/protocol/protocol_client.h"
#include "engine/transfer/transfer_progress.h"

namespace nimbal {

class CTransferEngine;

class FileTransfers {
 public:
  virtual ~FileTransfers() = default;

  // The file whole: 0 sent; -5 not opened or not read (the server was told);
  // -414 cancelled; -604 ... -609 a send failed.
  [[nodiscard]] virtual int32_t SendFullFile(const std::string& path,
                                             const std::string& account_folder, int32_t scheduled,
                                             TransferProgress* progress) = 0;
  // The file as a delta against the server's copy described by the 64-byte
  // status record: the literal bytes sent (>= 0), or a negative code. Every
  // byte reported to the progress display is added to *backed_up_bytes.
  [[nodiscard]] virtual int32_t SendIncrementalFile(const std::string& path,
                                                    const std::string& status_record,
                                                    int64_t* backed_up_bytes,
                                                    const std::string& account_folder,
                                                    TransferProgress* progress) = 0;
  // Resumes an interrupted full transfer on a new connection: 0 complete;
  // -6 the server already holds the whole file; other codes negative.
  [[nodiscard]] virtual int32_t RestartFile(const std::string& path,
                                            const std::string& account_folder, int32_t scheduled,
                                            int32_t backup_set_number,
                                            TransferProgress* progress) = 0;
  // 1 when the user or the scheduler asked the job to stop, else 0.
  [[nodiscard]] virtual int32_t CheckCancel(const std::string& account_folder,
                                            TransferProgress* progress, int32_t scheduled) = 0;
  virtual void SetBandwidthPercent(int32_t percent) = 0;
  [[nodiscard]] virtual int32_t BandwidthPercent() const = 0;
  // The client object of a new connection.
  virtual void SetChannel(protocol::CProtocolClient* client) = 0;
  // Bytes that went on the wire for the blocks of the last file sent whole
  // (after compression and encryption).
  [[nodiscard]] virtual int64_t LastFileSentBytes() const = 0;
  // False while a scheduled job must wait for the machine to be idle.
  [[nodiscard]] virtual bool IsIdleOk(const std::string& account_folder) = 0;
  // Names the next file to be sent whole (in the order of the SendFullFile
  // calls), so that it may be read and prepared ahead; ForgetExpectedFiles
  // drops what was named. By default nothing is read ahead.
  virtual void ExpectFullFile(const std::string& /*path*/) {}
  virtual void ForgetExpectedFiles() {}
};

// FileTransfers over the run's transfer engine (borrowed).
class EngineTransfers : public FileTransfers {
 public:
  explicit EngineTransfers(CTransferEngine* engine) : engine_(engine) {}

  int32_t SendFullFile(const std::string& path, const std::string& account_folder,
                       int32_t scheduled, TransferProgress* progress) override;
  int32_t SendIncrementalFile(const std::string& path, const std::string& status_record,
                              int64_t* backed_up_bytes, const std::string& account_folder,
                              TransferProgress* progress) override;
  int32_t RestartFile(const std::string& path, const std::string& account_folder,
                      int32_t scheduled, int32_t backup_set_number,
                      TransferProgress* progress) override;
  int32_t CheckCancel(const std::string& account_folder, TransferProgress* progress,
                      int32_t scheduled) override;
  void SetBandwidthPercent(int32_t percent) override;
  int32_t BandwidthPercent() const override;
  void SetChannel(protocol::CProtocolClient* client) override;
  int64_t LastFileSentBytes() const override;
  bool IsIdleOk(const std::string& account_folder) override;
  void ExpectFullFile(const std::string& path) override;
  void ForgetExpectedFiles() override;

 private:
  CTransferEngine* engine_;
};

}  // namespace nimbal
