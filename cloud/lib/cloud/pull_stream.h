#pragma once
// A pull answer produced piece by piece, so that a large answer can be sent
// while it is still being read from the database.
#include <memory>
#include <string>

#include "cloud/cloud_store.h"

namespace velmora::cloud {

// It holds the store's cursor (and with it a database connection) until it
// is destroyed.
class PullStream {
  public:
    // `events` yields at most max_events + 1 events (max_events <= 0: no
    // limit); the one past the limit only tells that more are waiting.
    PullStream(std::unique_ptr<EventCursor> events, long long since_seq, long long max_events);
    ~PullStream();
    PullStream(const PullStream&) = delete;
    PullStream& operator=(const PullStream&) = delete;

    // Appends the next part of the answer to `out`, about `budget` bytes or
    // more; after the last part done() is true.
    void next(std::string& out, std::size_t budget);
    bool done() const { return done_; }

  private:
    std::unique_ptr<EventCursor> events_;
    long long max_;
    long long count_ = 0;
    long long last_;
    bool started_ = false;
    bool done_ = false;
};

}  // namespace velmora::cloud
