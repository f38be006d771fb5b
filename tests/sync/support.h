/*
 * Runs the sync engine against a throwaway SQLite file and an HTTP server living in the test
 * process. A TempDir gives the paths, fresh_db prepares the database in it, and engine_config
 * joins that database to the address of a FakeCloud. A test scripts the cloud first, with event
 * and answer building the JSON, then runs the engine and checks the outcome through count, text,
 * the recorded requests or a LogCapture. The server answers on its own threads, so FakeCloud and
 * LogCapture guard what they collect with a mutex.
 */
#pragma once
// Shared pieces of the sync tests: a temporary folder, a scripted cloud
// service on a free loopback port, log capture and a few row helpers.
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/deployment.h"
#include "store/db.h"
#include "sync/credentials.h"
#include "sync/engine.h"
#include "sync/log.h"

namespace velmora::synctest {

using Json = nlohmann::ordered_json;

// Owns a randomly named folder and points the process environment at it. The variables are shared
// by the whole process and are not put back, so the TempDir made last decides them. Declare it
// before database handles and engines that use the folder: members are destroyed in reverse order,
// so those close before the folder is removed.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // Kept static so that it is read once, before the first setenv of TEMP below.
        // temp_directory_path can follow TEMP, and a later TempDir would then be created inside
        // the folder of an earlier one and vanish with it.
        static const std::filesystem::path base = std::filesystem::temp_directory_path();
        root_ = base / ("velmora-sync-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_ / "tmp");
        ::setenv("APPDATA", (root_ / "roaming").string().c_str(), 1);
        ::setenv("LOCALAPPDATA", (root_ / "local").string().c_str(), 1);
        ::setenv("TEMP", (root_ / "tmp").string().c_str(), 1);
        // Comes after the three setenv calls, so that a reload reading the environment finds this
        // folder's values.
        platform::reload_deployment();
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure through ec instead of throwing, since an
        // exception leaving a destructor would end the test process.
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path db_path() const { return root_ / "local.db"; }

private:
    std::filesystem::path root_;
};

// A copy of one request, kept because httplib's own request object does not outlive its handling.
// The query string is not part of path; its values are in params.
struct Recorded {
    std::string method, path, body;
    httplib::Headers headers;
    httplib::Params params;
    bool has_header(const std::string& k) const { return headers.count(k) > 0; }
    std::string header(const std::string& k) const {
        auto it = headers.find(k);
        return it == headers.end() ? std::string() : it->second;
    }
    // Throws a parse error when the body is empty or is not JSON, so use it only on requests that
    // carry some.
    Json json() const { return Json::parse(body); }
};

// A stand-in for the cloud service. By default: push answers {"ok":true},
// pull hands out the queued answers (then {"events":[]}), the number map
// answers `numbers`. `handler`, when set, answers everything instead.
class FakeCloud {
public:
    using Handler = std::function<void(const Recorded&, httplib::Response&)>;

    // A server passed in is used but not owned, and must outlive this object because the
    // destructor still stops it. With none given, owned_ is initialised first and svr_ points into
    // it, which relies on the order the members are declared in.
    explicit FakeCloud(httplib::Server* server = nullptr)
        : owned_(server ? nullptr : new httplib::Server), svr_(server ? server : owned_.get()) {
        auto h = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
        svr_->Get(".*", h);
        svr_->Post(".*", h);
        svr_->Delete(".*", h);
        // Binding happens here, before the thread starts, so port_ is fixed by the time base() can
        // be called. The thread then only runs the blocking accept loop.
        port_ = svr_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_->listen_after_bind(); });
        // Waits until the server is running, for at most 200 rounds of 5 ms, about one second.
        for (int i = 0; i < 200 && !svr_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakeCloud() {
        // stop() makes listen_after_bind return; without it the join would block for good. Joining
        // here also ends the thread before the members it uses are destroyed.
        svr_->stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string base(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }
    int port() const { return port_; }

    void set_handler(Handler h) {
        std::lock_guard<std::mutex> g(mu_);
        handler_ = std::move(h);
    }
    void queue_pull(const Json& answer) { queue_pull_text(answer.dump(), 200); }
    void queue_pull_text(std::string text, int status = 200) {
        std::lock_guard<std::mutex> g(mu_);
        pulls_.push_back(std::move(text));
        // Keeps pull_status_ index for index with pulls_. Queueing a page with 200 and then an
        // error with 500 gives {200, 500}, and serve takes both fronts together.
        pull_status_.resize(pulls_.size(), 200);
        pull_status_.back() = status;
    }
    void set_push_answer(int status, std::string body) {
        std::lock_guard<std::mutex> g(mu_);
        push_status_ = status;
        push_body_ = std::move(body);
    }
    void set_numbers(Json numbers, int status = 200) {
        std::lock_guard<std::mutex> g(mu_);
        numbers_ = std::move(numbers);
        numbers_status_ = status;
    }
    std::vector<Recorded> requests() const {
        std::lock_guard<std::mutex> g(mu_);
        return log_;
    }
    std::vector<Recorded> requests_to(const std::string& prefix) const {
        std::vector<Recorded> out;
        // Works on the copy returned by requests(), so the lock is not held while filtering.
        for (auto& r : requests())
            if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }

private:
    // Called on the server's threads. It records the request before answering, so a request shows
    // up in requests() whatever the answer is.
    void serve(const httplib::Request& req, httplib::Response& res) {
        Recorded r{req.method, req.path, req.body, req.headers, req.params};
        Handler h;
        {
            std::lock_guard<std::mutex> g(mu_);
            log_.push_back(r);
            h = handler_;
        }
        // Runs on a copy and outside the lock, so a handler may itself call requests() or
        // set_handler(); mu_ is not recursive and would deadlock otherwise.
        if (h) {
            h(r, res);
            return;
        }
        std::lock_guard<std::mutex> g(mu_);
        if (req.path == "/v1/sync/push") {
            res.status = push_status_;
            res.set_content(push_body_, "application/json");
        } else if (req.path.rfind("/v1/sync/pull/", 0) == 0) {
            // Answers go out strictly in queue order, whatever position the request asks for. Each
            // request uses one up, failures included: after a queued 500, a repeated request gets
            // the next answer.
            if (pulls_.empty()) {
                res.set_content(R"({"events":[]})", "application/json");
            } else {
                res.status = pull_status_.empty() ? 200 : pull_status_.front();
                res.set_content(pulls_.front(), "application/json");
                pulls_.erase(pulls_.begin());
                if (!pull_status_.empty()) pull_status_.erase(pull_status_.begin());
            }
        } else if (req.path == "/v1/invoice_numbers") {
            res.status = numbers_status_;
            Json j = Json::object();
            j["numbers"] = numbers_;
            res.set_content(j.dump(), "application/json");
        } else {
            res.status = 200;
            res.set_content("{}", "application/json");
        }
    }

    std::unique_ptr<httplib::Server> owned_;
    httplib::Server* svr_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    Handler handler_;
    std::vector<Recorded> log_;
    std::vector<std::string> pulls_;
    std::vector<int> pull_status_;
    int push_status_ = 200;
    std::string push_body_ = R"({"ok":true})";
    Json numbers_ = Json::object();
    int numbers_status_ = 200;
};

// Collects log lines for the lifetime of the object.
class LogCapture {
public:
    LogCapture() {
        sync::set_log_sink([this](const std::string& l) {
            std::lock_guard<std::mutex> g(mu_);
            lines_.push_back(l);
        });
    }
    // Clears the sink rather than restoring an earlier one, so captures do not nest: once an inner
    // one ends, the outer one collects nothing more.
    ~LogCapture() { sync::set_log_sink(nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    bool has_prefix(const std::string& p) const {
        for (auto& l : lines())
            if (l.rfind(p, 0) == 0) return true;
        return false;
    }
    bool has_line(const std::string& s) const {
        for (auto& l : lines())
            if (l == s) return true;
        return false;
    }
    bool any_contains(const std::string& s) const {
        for (auto& l : lines())
            if (l.find(s) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

inline store::DbPtr fresh_db(const std::filesystem::path& p) {
    store::init_db(p);
    store::migrate_db(p);
    return store::get_db(p);
}

// The query must yield a row, as COUNT(*) does even on an empty table, because the step's result
// is not checked.
inline std::int64_t count(store::Db& db, const std::string& sql) {
    SQLite::Statement q(db, sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
}

inline std::string text(store::Db& db, const std::string& sql) {
    SQLite::Statement q(db, sql);
    // A marker distinct from an empty string, so a test can tell a missing row from an empty
    // value.
    if (!q.executeStep()) return "<no row>";
    return q.getColumn(0).getString();
}

// A document as the entry form stores it (made here: from_mobile 0).
struct Doc {
    // Returns a changed copy, so calls can be chained from doc("a"). Only the four names below are
    // known; another name gives back an unchanged copy.
    Doc with(const char* field, const std::string& v) const {
        Doc d = *this;
        std::string f = field;
        if (f == "status") d.status = v;
        else if (f == "payment") d.payment = v;
        else if (f == "plate") d.plate = v;
        else if (f == "company") d.company = v;
        return d;
    }
    Doc flags(int estimate, int mobile) const {
        Doc d = *this;
        d.is_estimate = estimate;
        d.from_mobile = mobile;
        return d;
    }
    std::string id;
    std::int64_t number = 0;
    std::string status = "PAID";
    std::string payment = "CASH";
    int is_estimate = 0;
    int from_mobile = 0;
    int synced = 0;
    std::string plate = "7ABC123";
    std::string first = "JOHN", last = "DOE", company;
    std::int64_t amount_cents = 5000;
};

inline Doc doc(const std::string& id) {
    Doc d;
    d.id = id;
    return d;
}

inline void insert_doc(store::Db& db, const Doc& d) {
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_id, invoice_number, customer_id, customer_name,"
                        " first_name, last_name, company_name, invoice_date, plate, amount_cents,"
                        " payment_method, status, is_estimate, from_mobile, synced, created_at,"
                        " updated_at) VALUES (?,?,?,?,?,?,?,'2024-05-01',?,?,?,?,?,?,?,'t','t')");
    // Parameters are bound by position, so the calls below must follow the column list. The date
    // and both timestamps are literals in the SQL and take no index.
    int k = 1;
    q.bind(k++, d.id);
    q.bind(k++, static_cast<std::int64_t>(d.number));
    q.bind(k++, "cust-" + d.id);
    // The company name wins when there is one; otherwise the default document gets "JOHN DOE".
    q.bind(k++, d.company.empty() ? d.first + " " + d.last : d.company);
    q.bind(k++, d.first);
    q.bind(k++, d.last);
    q.bind(k++, d.company);
    q.bind(k++, d.plate);
    q.bind(k++, static_cast<std::int64_t>(d.amount_cents));
    q.bind(k++, d.payment);
    q.bind(k++, d.status);
    q.bind(k++, d.is_estimate);
    q.bind(k++, d.from_mobile);
    q.bind(k++, d.synced);
    q.exec();
}

// Always writes a seq; a test that needs an event without one erases the key afterwards.
inline Json event(std::int64_t seq, const std::string& entity, const std::string& action,
                  Json payload) {
    Json e = Json::object();
    e["seq"] = seq;
    e["entity"] = entity;
    e["action"] = action;
    e["payload"] = std::move(payload);
    return e;
}

// Leaves out has_more; a caller scripting several pages adds it to the result.
inline Json answer(std::initializer_list<Json> events) {
    Json a = Json::object();
    a["events"] = Json::array();
    for (const Json& e : events) a["events"].push_back(e);
    return a;
}

// An engine over `db_path` talking to `cloud`, device "DESKTOP-TEST".
inline sync::EngineConfig engine_config(const std::filesystem::path& db_path,
                                        const std::string& base,
                                        const sync::CredentialSource& creds) {
    sync::EngineConfig cfg;
    cfg.db_path = db_path;
    cfg.api = sync::ApiConfig{base, base, ""};
    cfg.device_id = [](store::Db&) { return std::string("DESKTOP-TEST"); };
    // Stores only the address, so the credentials must outlive the config and any engine built
    // from it; do not pass a temporary.
    cfg.credentials = &creds;
    cfg.interval = std::chrono::milliseconds(50);
    return cfg;
}

}  // namespace velmora::synctest
