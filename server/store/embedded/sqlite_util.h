// Small helpers over the SQLite C interface, shared by the embedded
// store's files.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nimbal::server::sqlite {

// The statements a connection has prepared, kept by their text for the
// connection's life: compiling a statement costs several times what running
// most of the server's statements costs, and a transfer runs the same few
// for every file. A statement taken while another of the same text is in
// use is prepared anew, and both are kept.
class StmtCache {
 public:
  explicit StmtCache(sqlite3* db) : db_(db) {}
  ~StmtCache() { Clear(); }
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;

  // A statement for `sql`, reset and without bindings, or null when it
  // does not compile; *key is the cache's own copy of the text, which the
  // caller hands back with the statement (`sql` may be a temporary).
  sqlite3_stmt* Take(const char* sql, const std::string** key) {
    auto it = idle_.find(std::string_view(sql));
    if (it == idle_.end()) it = idle_.emplace(sql, std::vector<sqlite3_stmt*>()).first;
    *key = &it->first;
    if (!it->second.empty()) {
      sqlite3_stmt* s = it->second.back();
      it->second.pop_back();
      return s;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return nullptr;
    }
    return s;
  }
  // Takes a statement back. It is reset at once, so that it holds no read
  // of the database while it waits for its next use.
  void Give(const std::string& key, sqlite3_stmt* s) {
    if (!s) return;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    idle_.find(key)->second.push_back(s);
  }
  // Finalizes every statement kept (before the connection closes).
  void Clear() {
    for (auto& [sql, list] : idle_) {
      for (sqlite3_stmt* s : list) sqlite3_finalize(s);
    }
    idle_.clear();
  }

 private:
  sqlite3* db_;
  std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> idle_;
};

// A prepared statement that finalizes itself, or, taken from a cache, goes
// back to it reset. Every value reaches SQL through a bound parameter.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  Stmt(StmtCache& cache, const char* sql) : cache_(&cache), stmt_(cache.Take(sql, &key_)) {}
  ~Stmt() {
    if (cache_) {
      cache_->Give(*key_, stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Stmt& Bind(int i, int64_t v) {
    if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, const void* p, size_t n) {
    if (stmt_) sqlite3_bind_blob(stmt_, i, p, static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindNull(int i) {
    if (stmt_) sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  bool Run() { return Step() == SQLITE_DONE; }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // The database's steps for this statement so far: a measure of the rows
  // it visited.
  int64_t Steps() { return stmt_ ? sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_VM_STEP, 0) : 0; }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  bool IsNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string Text(int col) {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  StmtCache* cache_ = nullptr;
  const std::string* key_ = nullptr;  // the cache's text of the statement
  sqlite3_stmt* stmt_ = nullptr;
};

inline bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace nimbal::server::sqlite
