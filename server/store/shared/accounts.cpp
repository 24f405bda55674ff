// Accounts, machines, backup sets, used space and restore reports.
#include <openssl/crypto.h>

#include <pqxx/nontransaction>

#include <ctime>

#include "server/store/shared/connection.h"
#include "server/store/shared/pg.h"

namespace nimbal::server::shared {

namespace {

// ReadAccount takes these columns by position, so a change of order here must be made there too.
// The trailing space lets callers append their WHERE or ORDER BY.
constexpr const char* kAccountColumns =
    "SELECT id, name, quota, state, key_check, machine, backup_set FROM accounts ";

AccountRecord ReadAccount(const pqxx::row& r) {
  AccountRecord a;
  a.id = r[0].as<int64_t>();
  a.name = ReadBytes(r[1]);
  a.quota = r[2].as<int64_t>();
  a.state = r[3].as<int32_t>();
  // Null until SetKeyCheck first fills it; the field then keeps its default.
  if (!r[4].is_null()) a.key_check = ReadBytes(r[4]);
  a.machine = ReadBytes(r[5]);
  a.backup_set = r[6].as<int64_t>();
  return a;
}

}  // namespace

bool SharedConnection::AddAccount(const std::string& name, const std::string& password,
                                  int64_t quota, int iterations, std::string* error) {
  std::string salt = RandomBytes(16);
  std::string hash = HashPassword(password, salt, iterations);
  // Either helper answers an empty string on failure. With no salt the hash is still computed, but
  // it is dropped here before anything is stored.
  if (salt.empty() || hash.empty()) {
    if (error) *error = "cannot derive the password hash";
    return false;
  }
  try {
    pqxx::work tx(*db_);
    pqxx::result r = tx.exec_params(
        "INSERT INTO accounts(name, salt, pw_hash, iterations, quota) VALUES($1,$2,$3,$4,$5) "
        "ON CONFLICT (name) DO NOTHING",
        Bytes(name), Bytes(salt), Bytes(hash), iterations, quota);
    // A name already taken makes the INSERT do nothing and affect 0 rows, so a duplicate is told
    // apart from a database error without an exception. Returning without a commit lets the
    // destructor of `tx` roll back.
    if (r.affected_rows() != 1) {
      if (error) *error = "the account exists already";
      return false;
    }
    tx.commit();
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

bool SharedConnection::SetPassword(const std::string& name, const std::string& password,
                                   int iterations) {
  std::string salt = RandomBytes(16);
  std::string hash = HashPassword(password, salt, iterations);
  if (salt.empty() || hash.empty()) return false;
  return Transaction([&](pqxx::work& tx) {
    // Salt, hash and iteration count change in one statement, so CheckPassword cannot read a new
    // salt beside an old hash. An unknown name matches no row and gives false.
    return tx.exec_params("UPDATE accounts SET salt=$2, pw_hash=$3, iterations=$4 WHERE name=$1",
                          Bytes(name), Bytes(salt), Bytes(hash), iterations)
               .affected_rows() == 1;
  });
}

bool SharedConnection::SetQuota(const std::string& name, int64_t quota) {
  return Transaction([&](pqxx::work& tx) {
    // PostgreSQL counts matched rows, so setting the quota an account already has still gives
    // true; only an unknown name gives 0.
    return tx.exec_params("UPDATE accounts SET quota=$2 WHERE name=$1", Bytes(name), quota)
               .affected_rows() == 1;
  });
}

bool SharedConnection::SetState(const std::string& name, int32_t state) {
  return Transaction([&](pqxx::work& tx) {
    return tx.exec_params("UPDATE accounts SET state=$2 WHERE name=$1", Bytes(name), state)
               .affected_rows() == 1;
  });
}

std::optional<AccountRecord> SharedConnection::FindAccount(const std::string& name) {
  try {
    pqxx::nontransaction q(*db_);
    pqxx::result r = q.exec_params(std::string(kAccountColumns) + "WHERE name=$1", Bytes(name));
    if (r.empty()) return std::nullopt;
    return ReadAccount(r[0]);
  } catch (const std::exception& e) {
    Failed("account", e);
    return std::nullopt;
  }
}

std::vector<AccountRecord> SharedConnection::ListAccounts() {
  std::vector<AccountRecord> out;
  try {
    pqxx::nontransaction q(*db_);
    for (const pqxx::row& r : q.exec(std::string(kAccountColumns) + "ORDER BY name")) {
      out.push_back(ReadAccount(r));
    }
  } catch (const std::exception& e) {
    // The result then holds just the rows read before the failure, possibly none.
    Failed("accounts", e);
  }
  return out;
}

// An unknown account, a failed read and a wrong password all give the same false.
bool SharedConnection::CheckPassword(int64_t account, const std::string& password) {
  std::string salt;
  std::string stored;
  int iterations = 0;
  try {
    pqxx::nontransaction q(*db_);
    pqxx::result r =
        q.exec_params("SELECT salt, pw_hash, iterations FROM accounts WHERE id=$1", account);
    if (r.empty()) return false;
    salt = ReadBytes(r[0][0]);
    stored = ReadBytes(r[0][1]);
    iterations = r[0][2].as<int>();
  } catch (const std::exception& e) {
    Failed("password", e);
    return false;
  }
  // Uses the iteration count stored with the hash, so accounts hashed with different counts still
  // verify. It runs after `q` has gone out of scope, so no transaction object is held on the
  // connection during the slow derivation.
  std::string hash = HashPassword(password, salt, iterations);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, but needs equal lengths, hence
  // the size test first. An empty hash means the derivation failed and must not match.
  return !hash.empty() && hash.size() == stored.size() &&
         CRYPTO_memcmp(hash.data(), stored.data(), hash.size()) == 0;
}

// Stores `data` only if the account has none yet, and returns what is stored afterwards. That may
// differ from `data`, so the caller must use the returned value.
std::optional<std::string> SharedConnection::SetKeyCheck(int64_t account,
                                                         const std::string& data) {
  std::optional<std::string> now;
  bool ok = Transaction([&](pqxx::work& tx) {
    // Of two first log-ins at once, the second waits for the first's row
    // lock, then finds the data fixed and leaves it.
    tx.exec_params("UPDATE accounts SET key_check=$2 WHERE id=$1 AND key_check IS NULL", account,
                   Bytes(data));
    // Read back in the same transaction, whether or not the UPDATE changed the row. No row here
    // means the account does not exist.
    pqxx::result r = tx.exec_params(
        "SELECT key_check FROM accounts WHERE id=$1 AND key_check IS NOT NULL", account);
    if (r.empty()) return false;
    now = ReadBytes(r[0][0]);
    return true;
  });
  // `now` may be set already when the transaction fails later, so it counts only if `ok` is true.
  if (!ok) return std::nullopt;
  return now;
}

bool SharedConnection::SetMachine(int64_t account, const std::string& machine) {
  return Transaction([&](pqxx::work& tx) {
    tx.exec_params("UPDATE accounts SET machine=$2 WHERE id=$1", account, Bytes(machine));
    // The row count is not looked at: an unknown account id gives true as well, unlike in
    // SetQuota.
    return true;
  });
}

std::optional<int64_t> SharedConnection::NextBackupSet(int64_t account) {
  std::optional<int64_t> set;
  bool ok = Transaction([&](pqxx::work& tx) {
    // Raising and reading the number in one statement holds the row's lock, so two connections
    // asking at once get different numbers: from a stored 4, one gets 5 and the other 6.
    pqxx::result r = tx.exec_params(
        "UPDATE accounts SET backup_set = backup_set + 1 WHERE id=$1 RETURNING backup_set",
        account);
    if (r.empty()) return false;
    set = r[0][0].as<int64_t>();
    return true;
  });
  if (!ok) return std::nullopt;
  return set;
}

int64_t SharedConnection::UsedSpace(int64_t account) {
  try {
    pqxx::nontransaction q(*db_);
    // An aggregate without GROUP BY gives exactly one row, as exec_params1 demands, even for an
    // unknown account. SUM over no versions is null, which COALESCE turns into 0.
    return q.exec_params1(
                "SELECT COALESCE(SUM(v.size),0)::bigint FROM versions v JOIN files f "
                "ON f.id=v.file_id WHERE f.account_id=$1",
                account)[0]
        .as<int64_t>();
  } catch (const std::exception& e) {
    Failed("used space", e);
    // A failed read gives the same 0 as an account with no versions; only the call to Failed tells
    // them apart.
    return 0;
  }
}

bool SharedConnection::AddCentralLog(int64_t account, const CentralizedLogHeader& header,
                                     int32_t count, const std::string& entries,
                                     int64_t max_bytes) {
  // The numbers go into one text column, joined by commas: 3 and 7 become "3,7", and no numbers an
  // empty text.
  std::string numbers;
  for (size_t i = 0; i < header.numbers.size(); ++i) {
    if (i) numbers += ',';
    numbers += std::to_string(header.numbers[i]);
  }
  // The insert and the trimming share a transaction. `newer` is a running total from the newest
  // report back, the row's own length included. With `max_bytes` 100 and lengths 50, 40, 30 from
  // the newest, the totals are 50, 90, 120, so the third goes, and with it any older one. A new
  // report longer than `max_bytes` by itself is deleted again at once.
  return Transaction([&](pqxx::work& tx) {
    tx.exec_params(
        "INSERT INTO central_log(account_id, received, header_time, numbers, count, entries) "
        "VALUES($1,$2,$3,$4,$5,$6)",
        account, static_cast<int64_t>(std::time(nullptr)), Bytes(header.time_text), numbers,
        count, Bytes(entries));
    // The newest reports are kept; an account cannot fill the store with
    // them.
    tx.exec_params(
        "DELETE FROM central_log WHERE id IN (SELECT id FROM (SELECT id, SUM(length(entries)) "
        "OVER (ORDER BY id DESC) AS newer FROM central_log WHERE account_id=$1) s "
        "WHERE s.newer > $2)",
        account, max_bytes);
    return true;
  });
}

}  // namespace nimbal::server::shared
