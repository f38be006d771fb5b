#pragma once
// A pull answer produced piece by piece, so that a large answer can be sent
// while it is still being read from the database.
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/store.h"

namespace velmora::cloud {

// The SELECT a pull runs: ?1 company row id, ?2 since_seq, ?3 the pulling
// device (its own events are left out), ?4 the limit (-1: none).
inline constexpr const char* kPullSql =
    "SELECT seq, event_id, entity, action, payload FROM events "
    "WHERE company = ?1 AND seq > ?2 AND device_id <> ?3 ORDER BY seq LIMIT ?4";

// It holds one database connection (and one read snapshot) until it is
// destroyed.
class PullStream {
  public:
    PullStream(Store::Lease lease, std::int64_t company_row, const std::string& device_id,
               long long since_seq, long long max_events);
    ~PullStream();
    PullStream(const PullStream&) = delete;
    PullStream& operator=(const PullStream&) = delete;

    // Appends the next part of the answer to `out`, about `budget` bytes or
    // more; after the last part done() is true.
    void next(std::string& out, std::size_t budget);
    bool done() const { return done_; }

  private:
    Store::Lease lease_;
    std::unique_ptr<SQLite::Statement> query_;
    long long max_;
    long long count_ = 0;
    long long last_;
    bool started_ = false;
    bool done_ = false;
};

}  // namespace velmora::cloud
