// Small helpers for the shared store's PostgreSQL side. Every value reaches
// SQL as a bound parameter; bytes go as binary parameters.
#pragma once

#include <pqxx/pqxx>

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbal::server::shared {

// The two-number advisory locks of the shared store: the first number is
// this class, the second what is locked.
inline constexpr int kLockClass = 0x4e626b31;
inline constexpr int kMigrationLock = 1;
// Held shared by every transfer that may name blobs it has not committed,
// taken exclusively by the collector.
inline constexpr int kCollectorLock = 2;
// The one backup of an account: its own class, the account's number second.
inline constexpr int kBackupLockClass = 0x4e626b32;

inline pqxx::binarystring Bytes(std::string_view s) {
  return pqxx::binarystring(s.data(), s.size());
}

inline std::string ReadBytes(const pqxx::field& f) {
  if (f.is_null()) return {};
  return pqxx::binarystring(f).str();
}

}  // namespace nimbal::server::shared
