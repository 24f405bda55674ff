// The shared store's tables in PostgreSQL, and the steps that bring a
// database written by an earlier server up to date.
#pragma once

#include <pqxx/connection>

#include <string>

namespace nimbal::server::shared {

// The schema version this server writes.
[[nodiscard]] int SchemaVersion();

// Creates the tables on first use and applies every step not applied yet,
// each in one transaction with its number. Several servers starting at
// once take turns: the steps run under a lock of the database, so each
// step runs once. A database newer than this server is refused.
[[nodiscard]] bool Migrate(pqxx::connection& db, std::string* error);

}  // namespace nimbal::server::shared
