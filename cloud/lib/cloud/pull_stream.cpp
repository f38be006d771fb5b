/*
 * Turns the rows of an event cursor into one JSON object, spread over as many next() calls as the
 * byte budget calls for. The opening is written once, events are added whole, and the call that
 * meets the end of the rows or the limit writes the totals and drops the cursor.
 */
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

PullStream::PullStream(std::unique_ptr<EventCursor> events, long long since_seq,
                       long long max_events)
    : events_(std::move(events)), max_(max_events > 0 ? max_events : 0), last_(since_seq) {}

PullStream::~PullStream() = default;

void PullStream::next(std::string& out, std::size_t budget) {
    if (done_) return;
    const std::size_t stop_at = out.size() + budget;
    if (!started_) {
        out += "{\"events\":[";
        started_ = true;
    }
    bool more = false;
    bool finished = false;
    // Size is tested between events only, so a part may overrun by one event, and a budget of 0
    // would never finish.
    while (out.size() < stop_at) {
        EventRow row;
        if (!events_->next(row)) {
            finished = true;
            break;
        }
        // With a limit of 2 and three rows, the third is read but not written: it sets has_more,
        // and last_seq stays at the second.
        if (max_ > 0 && count_ == max_) {
            more = true;
            finished = true;
            break;
        }
        if (count_) out += ',';
        out += "{\"seq\":";
        append_int(out, row.seq);
        // Ids and names are checked on the way in (no quotes, no escapes);
        // payloads are stored as serialised JSON objects.
        out += ",\"event_id\":\"";
        out += row.event_id;
        out += "\",\"entity\":\"";
        out += row.entity;
        out += "\",\"action\":\"";
        out += row.action;
        out += "\",\"payload\":";
        out += row.payload;
        out += '}';
        ++count_;
        last_ = row.seq;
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
    events_.reset();
}

}  // namespace velmora::cloud
