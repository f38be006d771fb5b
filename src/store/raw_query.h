#pragma once
// A query read through SQLite's own calls. Long reads (every document of the
// list, every open estimate) take several columns of each row, and a
// SQLiteCpp column object for each (with its shared handle) costs more than
// copying the text.
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "store/db.h"

namespace velmora::store {

class RawQuery {
public:
    RawQuery(Db& db, const std::string& sql) : db_(db.getHandle()) {
        const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st_, nullptr);
        if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
    }
    ~RawQuery() { sqlite3_finalize(st_); }
    RawQuery(const RawQuery&) = delete;
    RawQuery& operator=(const RawQuery&) = delete;

    void bind(int i, const std::string& v) {
        const int rc = sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
    }
    // False after the last row; throws on a failure.
    bool step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw SQLite::Exception(db_, rc);
    }
    // Valid until the next step.
    std::string_view text(int i) const {
        // Text first, then its length (the order SQLite asks for).
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
        if (!p) return {};
        return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
    }
    std::int64_t integer(int i) const { return sqlite3_column_int64(st_, i); }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

}  // namespace velmora::store
