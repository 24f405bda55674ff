/*
 * Keeps the accounts table and the log of restore reports through prepared statements on the
 * connection's own database. Administration addresses an account by name, while the calls that
 * serve a session use the id that FindAccount answers. Setters that need one UPDATE run it
 * directly, after ending any open lookup transaction; work that needs two statements to agree goes
 * through Transaction. Passwords are stored only as a salt, a derived hash and the iteration count
 * that produced it, which CheckPassword reads back together.
 */
#include <openssl/crypto.h>

#include <ctime>

#include "server/recent_logins.h"
#include "server/store/embedded/database.h"
#include "server/store/embedded/sqlite_util.h"

namespace nimbal::server {

namespace {

using sqlite::Exec;
using sqlite::Stmt;

}  // namespace

bool Database::AddAccount(const std::string& name, const std::string& password, int64_t quota,
                          int iterations, std::string* error) {
  std::string salt = RandomBytes(16);
  std::string hash = HashPassword(password, salt, iterations);
  // An empty salt or hash means that the random source or the derivation failed. Stopping here
  // keeps a row without a usable hash out of the table.
  if (salt.empty() || hash.empty()) {
    if (error) *error = "cannot derive the password hash";
    return false;
  }
  Stmt s(stmts_,
         "INSERT INTO accounts(name, salt, pw_hash, iterations, quota) VALUES(?1,?2,?3,?4,?5)");
  // Salt and hash are raw bytes that may contain zeros, so they are bound as blobs with an
  // explicit length.
  s.Bind(1, name).BindBlob(2, salt.data(), salt.size()).BindBlob(3, hash.data(), hash.size());
  s.Bind(4, iterations).Bind(5, quota);
  if (!s.Run()) {
    if (error) *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

// Draws a fresh salt for each change. Salt, hash and iteration count change in one UPDATE, so no
// log-in can read a new hash beside an old salt.
bool Database::SetPassword(const std::string& name, const std::string& password,
                           int iterations) {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  std::string salt = RandomBytes(16);
  std::string hash = HashPassword(password, salt, iterations);
  if (salt.empty() || hash.empty()) return false;
  Stmt s(stmts_, "UPDATE accounts SET salt=?2, pw_hash=?3, iterations=?4 WHERE name=?1");
  s.Bind(1, name).BindBlob(2, salt.data(), salt.size()).BindBlob(3, hash.data(), hash.size());
  s.Bind(4, iterations);
  // An UPDATE that matches no row still succeeds in SQLite; the change count is what turns an
  // unknown name into false.
  return s.Run() && sqlite3_changes(db_) == 1;
}

bool Database::SetQuota(const std::string& name, int64_t quota) {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  Stmt s(stmts_, "UPDATE accounts SET quota=?2 WHERE name=?1");
  s.Bind(1, name).Bind(2, quota);
  return s.Run() && sqlite3_changes(db_) == 1;
}

bool Database::SetState(const std::string& name, int32_t state) {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  Stmt s(stmts_, "UPDATE accounts SET state=?2 WHERE name=?1");
  s.Bind(1, name).Bind(2, state);
  return s.Run() && sqlite3_changes(db_) == 1;
}

// Reads columns by position, so the SELECT lists in FindAccount and ListAccounts must keep this
// same order.
static AccountRecord ReadAccount(Stmt& s) {
  AccountRecord a;
  a.id = s.Int(0);
  a.name = s.Text(1);
  a.quota = s.Int(2);
  a.state = static_cast<int32_t>(s.Int(3));
  // NULL leaves the optional unset, which keeps "not fixed yet" apart from stored data that is
  // empty.
  if (!s.IsNull(4)) a.key_check = s.Text(4);
  a.machine = s.Text(5);
  a.backup_set = s.Int(6);
  return a;
}

std::optional<AccountRecord> Database::FindAccount(const std::string& name) {
  Stmt s(stmts_,
         "SELECT id, name, quota, state, key_check, machine, backup_set FROM accounts "
         "WHERE name=?1");
  s.Bind(1, name);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return ReadAccount(s);
}

std::vector<AccountRecord> Database::ListAccounts() {
  std::vector<AccountRecord> out;
  Stmt s(stmts_,
         "SELECT id, name, quota, state, key_check, machine, backup_set FROM accounts "
         "ORDER BY name");
  while (s.Step() == SQLITE_ROW) out.push_back(ReadAccount(s));
  return out;
}

bool Database::CheckPassword(int64_t account, const std::string& password) {
  Stmt s(stmts_, "SELECT salt, pw_hash, iterations FROM accounts WHERE id=?1");
  s.Bind(1, account);
  // The iteration count comes from the row, so hashes made with an older count still verify after
  // the default changes.
  if (s.Step() != SQLITE_ROW) return false;
  // A job logs in several times in a row: a recent success spares the
  // derivation (see recent_logins.h).
  return RecentLogins::Process().Verify(password, s.Text(0), static_cast<int>(s.Int(2)),
                                        s.Text(1), HashPassword);
}

// The IS NULL condition lets only the first caller write. If A is stored and a later call brings
// B, the UPDATE matches no row and the SELECT answers A, so the caller must go on with the
// returned data, not its own. An unknown account gives nullopt.
std::optional<std::string> Database::SetKeyCheck(int64_t account, const std::string& data) {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  Stmt s(stmts_, "UPDATE accounts SET key_check=?2 WHERE id=?1 AND key_check IS NULL");
  s.Bind(1, account).BindBlob(2, data.data(), data.size());
  if (!s.Run()) return std::nullopt;
  Stmt now(stmts_, "SELECT key_check FROM accounts WHERE id=?1 AND key_check IS NOT NULL");
  now.Bind(1, account);
  if (now.Step() != SQLITE_ROW) return std::nullopt;
  return now.Text(0);
}

bool Database::SetMachine(int64_t account, const std::string& machine) {
  EndLookups();  // a write of its own, outside the lookups' read transaction
  Stmt s(stmts_, "UPDATE accounts SET machine=?2 WHERE id=?1");
  s.Bind(1, account).Bind(2, machine);
  return s.Run();
}

// Increment and read share one write transaction, so two connections cannot get the same number:
// from 4, one gets 5 and the other 6.
std::optional<int64_t> Database::NextBackupSet(int64_t account) {
  std::optional<int64_t> result;
  bool ok = Transaction([&] {
    Stmt u(stmts_, "UPDATE accounts SET backup_set = backup_set + 1 WHERE id=?1");
    u.Bind(1, account);
    if (!u.Run()) return false;
    Stmt s(stmts_, "SELECT backup_set FROM accounts WHERE id=?1");
    s.Bind(1, account);
    if (s.Step() != SQLITE_ROW) return false;
    result = s.Int(0);
    return true;
  });
  // The number is already set when the commit runs, so a failed commit must discard it here.
  if (!ok) return std::nullopt;
  return result;
}

// SUM over no rows is NULL, which COALESCE turns into 0. Sizes are added per version, so blocks
// shared between versions count each time.
int64_t Database::UsedSpace(int64_t account) {
  Stmt s(stmts_,
         "SELECT COALESCE(SUM(v.size),0) FROM versions v JOIN files f ON f.id=v.file_id "
         "WHERE f.account_id=?1");
  s.Bind(1, account);
  return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

bool Database::AddCentralLog(int64_t account, const CentralizedLogHeader& header, int32_t count,
                             const std::string& entries, int64_t max_bytes) {
  return Transaction([&] {
    Stmt s(stmts_,
           "INSERT INTO central_log(account_id, received, header_time, numbers, count, entries) "
           "VALUES(?1,?2,?3,?4,?5,?6)");
    // The numbers are stored as comma-separated text, such as "3,7,9"; an empty list gives an
    // empty string.
    std::string numbers;
    for (size_t i = 0; i < header.numbers.size(); ++i) {
      if (i) numbers += ',';
      numbers += std::to_string(header.numbers[i]);
    }
    s.Bind(1, account).Bind(2, static_cast<int64_t>(std::time(nullptr))).Bind(3, header.time_text);
    s.Bind(4, numbers).Bind(5, count).BindBlob(6, entries.data(), entries.size());
    if (!s.Run()) return false;
    // The newest reports are kept; an account cannot fill the disk with them.
    Stmt trim(stmts_,
              "DELETE FROM central_log WHERE account_id=?1 AND id IN (SELECT c.id FROM "
              "central_log c WHERE c.account_id=?1 AND (SELECT SUM(length(d.entries)) FROM "
              "central_log d WHERE d.account_id=?1 AND d.id >= c.id) > ?2)");
    // Each report is weighed with all newer ones, and goes when that sum exceeds the limit. With
    // sizes 40, 50, 30 from oldest to newest and a limit of 100, the sums are 120, 80, 30, so only
    // the oldest is deleted.
    trim.Bind(1, account).Bind(2, max_bytes);
    return trim.Run();
  });
}

}  // namespace nimbal::server
