#include "cloud/pull_stream.h"

#include <charconv>

namespace velmora::cloud {

namespace {

void append_int(std::string& out, long long v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, p);
}

}  // namespace

PullStream::PullStream(Store::Lease lease, std::int64_t company_row, const std::string& device_id,
                       long long since_seq, long long max_events)
    : lease_(std::move(lease)), max_(max_events > 0 ? max_events : 0), last_(since_seq) {
    query_ = std::make_unique<SQLite::Statement>(*lease_, kPullSql);
    query_->bind(1, company_row);
    query_->bind(2, static_cast<std::int64_t>(since_seq));
    query_->bind(3, device_id);
    query_->bind(4, static_cast<std::int64_t>(max_ > 0 ? max_ + 1 : -1));
}

PullStream::~PullStream() {
    // Ends the read snapshot before the connection goes back to the pool.
    query_.reset();
}

void PullStream::next(std::string& out, std::size_t budget) {
    if (done_) return;
    const std::size_t stop_at = out.size() + budget;
    if (!started_) {
        out += "{\"events\":[";
        started_ = true;
    }
    bool more = false;
    bool finished = false;
    while (out.size() < stop_at) {
        if (!query_->executeStep()) {
            finished = true;
            break;
        }
        if (max_ > 0 && count_ == max_) {
            more = true;
            finished = true;
            break;
        }
        if (count_) out += ',';
        long long seq = query_->getColumn(0).getInt64();
        out += "{\"seq\":";
        append_int(out, seq);
        // Ids and names are checked on the way in (no quotes, no escapes);
        // payloads are stored as serialised JSON objects.
        auto text = [&](int col) {
            SQLite::Column c = query_->getColumn(col);
            out.append(c.getText(), static_cast<std::size_t>(c.getBytes()));
        };
        out += ",\"event_id\":\"";
        text(1);
        out += "\",\"entity\":\"";
        text(2);
        out += "\",\"action\":\"";
        text(3);
        out += "\",\"payload\":";
        text(4);
        out += '}';
        ++count_;
        last_ = seq;
    }
    if (!finished) return;
    out += "],\"count\":";
    append_int(out, count_);
    out += ",\"last_seq\":";
    append_int(out, last_);
    out += ",\"has_more\":";
    out += more ? "true" : "false";
    out += '}';
    done_ = true;
    query_.reset();
}

}  // namespace velmora::cloud
