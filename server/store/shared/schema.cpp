#include "server/store/shared/schema.h"

#include <pqxx/transaction>

#include <iterator>

#include "server/store/shared/pg.h"

namespace nimbal::server::shared {

namespace {

// Texts that come from clients (names, paths, times, machine numbers) are
// kept as bytes: they are compared and sorted byte by byte whatever the
// database's collation, and no byte sequence is refused.
constexpr const char* kSteps[] = {
    // 1: the first schema.
    R"sql(
CREATE TABLE accounts(
  id bigserial PRIMARY KEY,
  name bytea NOT NULL UNIQUE,
  salt bytea NOT NULL,
  pw_hash bytea NOT NULL,
  iterations integer NOT NULL,
  quota bigint NOT NULL,
  state integer NOT NULL DEFAULT 0,
  key_check bytea,
  machine bytea NOT NULL DEFAULT '',
  backup_set bigint NOT NULL DEFAULT 0);
CREATE TABLE files(
  id bigserial PRIMARY KEY,
  account_id bigint NOT NULL REFERENCES accounts(id),
  path bytea NOT NULL,
  UNIQUE(account_id, path));
CREATE SEQUENCE contents;
CREATE TABLE versions(
  id bigserial PRIMARY KEY,
  file_id bigint NOT NULL REFERENCES files(id),
  version integer NOT NULL,
  size bigint NOT NULL,
  ctime bytea NOT NULL,
  mtime bytea NOT NULL,
  no_compression boolean NOT NULL,
  content_id bigint NOT NULL,
  backup_set bigint NOT NULL,
  created bigint NOT NULL,
  UNIQUE(file_id, version));
CREATE TABLE uploads(
  id bigserial PRIMARY KEY,
  account_id bigint NOT NULL REFERENCES accounts(id),
  path bytea NOT NULL,
  ctime bytea NOT NULL,
  mtime bytea NOT NULL,
  size bigint NOT NULL,
  no_compression boolean NOT NULL,
  version_no_compression boolean NOT NULL,
  resumable boolean NOT NULL,
  backup_set bigint NOT NULL,
  content_id bigint NOT NULL,
  created bigint NOT NULL,
  UNIQUE(account_id, path));
CREATE TABLE blocks(
  content_id bigint NOT NULL,
  seq integer NOT NULL,
  raw_length integer NOT NULL,
  sent_length integer NOT NULL,
  weak bigint NOT NULL,
  md5 bytea NOT NULL,
  byte_sum bigint NOT NULL,
  sent_weak bigint NOT NULL,
  file_offset bigint NOT NULL,
  blob bytea NOT NULL,
  PRIMARY KEY(content_id, seq));
CREATE INDEX blocks_by_blob ON blocks(blob);
CREATE TABLE packs(
  id bigserial PRIMARY KEY,
  created bigint NOT NULL);
CREATE TABLE blobs(
  hash bytea PRIMARY KEY,
  pack bigint NOT NULL REFERENCES packs(id),
  "offset" bigint NOT NULL,
  length integer NOT NULL);
CREATE INDEX blobs_by_pack ON blobs(pack);
CREATE TABLE central_log(
  id bigserial PRIMARY KEY,
  account_id bigint NOT NULL REFERENCES accounts(id),
  received bigint NOT NULL,
  header_time bytea NOT NULL,
  numbers text NOT NULL,
  count integer NOT NULL,
  entries bytea NOT NULL);
CREATE INDEX central_log_by_account ON central_log(account_id, id);
)sql",
    // 2: what the compaction and a collector bounded by what was released
    // need. Each pack keeps the bytes of the blobs filed in it (`live`) and
    // the length of its object as far as rows show it (`size`); a pack a
    // compaction is filling is marked until the switch that names it
    // commits. Block rows removed leave their blob keys in `released`, for
    // the collector, in the same transaction: a deletion made while a
    // transfer holds the blobs is collected at the next round, and the
    // collector never reads the blocks at large.
    R"sql(
ALTER TABLE packs ADD COLUMN live bigint NOT NULL DEFAULT 0;
ALTER TABLE packs ADD COLUMN size bigint NOT NULL DEFAULT 0;
ALTER TABLE packs ADD COLUMN compacting boolean NOT NULL DEFAULT false;
UPDATE packs p SET live = s.live, size = s.size
  FROM (SELECT pack, SUM(length) AS live, MAX("offset" + length) AS size
        FROM blobs GROUP BY pack) s
  WHERE s.pack = p.id;
CREATE TABLE released(
  id bigserial PRIMARY KEY,
  hash bytea NOT NULL);
INSERT INTO released(hash)
  SELECT hash FROM blobs b WHERE NOT EXISTS (SELECT 1 FROM blocks k WHERE k.blob = b.hash);
CREATE FUNCTION blocks_released() RETURNS trigger LANGUAGE plpgsql AS $f$
BEGIN
  INSERT INTO released(hash) SELECT DISTINCT blob FROM gone;
  RETURN NULL;
END
$f$;
CREATE TRIGGER blocks_release AFTER DELETE ON blocks
  REFERENCING OLD TABLE AS gone FOR EACH STATEMENT EXECUTE FUNCTION blocks_released();
)sql",
};

}  // namespace

int SchemaVersion() { return static_cast<int>(std::size(kSteps)); }

bool Migrate(pqxx::connection& db, std::string* error) {
  try {
    pqxx::work tx(db);
    // Held to the end of the transaction: another server starting at the
    // same moment waits here and then finds the steps applied.
    tx.exec_params("SELECT pg_advisory_xact_lock($1, $2)", kLockClass, kMigrationLock);
    tx.exec(
        "CREATE TABLE IF NOT EXISTS schema_steps("
        "version integer PRIMARY KEY, applied timestamptz NOT NULL DEFAULT now())");
    pqxx::row r = tx.exec1("SELECT COALESCE(MAX(version), 0) FROM schema_steps");
    const int have = r[0].as<int>();
    if (have > SchemaVersion()) {
      *error = "the database has schema version " + std::to_string(have) +
               ", newer than this server's " + std::to_string(SchemaVersion());
      return false;
    }
    for (int v = have + 1; v <= SchemaVersion(); ++v) {
      tx.exec(kSteps[v - 1]);
      tx.exec_params("INSERT INTO schema_steps(version) VALUES($1)", v);
    }
    tx.commit();
    return true;
  } catch (const std::exception& e) {
    *error = std::string("cannot bring the database's tables up to date: ") + e.what();
    return false;
  }
}

}  // namespace nimbal::server::shared
