/*
 * Puts the Service behind HTTP: each request is checked, matched against a route table, handed to
 * one Service call and answered in JSON. The constructor fills the table and installs the library
 * hooks; the table is not changed afterwards, so workers read it without a lock. A request passes
 * the framing check before its body is read, then the body is gathered under a size bound, then
 * handle() splits the path, picks the route and turns exceptions into statuses. The logger runs
 * last and takes its start time from a thread-local that the first hook sets. Callers bind first,
 * then run, and stop from elsewhere.
 */
#include "cloud/http_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "cloud/connection_server.h"
#include "cloud/members.h"
#include "cloud/pg.h"
#include "cloud/text.h"

namespace velmora::cloud {

namespace {

// Answers are never compressed: with this media type (a plain JSON answer in
// UTF-8) the HTTP library sends the body as it is even to a client that
// offers gzip or brotli, which keeps large pulls fast.
constexpr const char* kJsonType = "application/json; charset=utf-8";

// Takes the body by value so that a large pull answer can be moved in rather than copied.
void reply(httplib::Response& res, int status, std::string body) {
    res.status = status;
    res.body = std::move(body);
    res.set_header("Content-Type", kJsonType);
}

void reply(httplib::Response& res, int status, const json& j) {
    reply(res, status, j.dump());
}

// Gives errors one shape, success false with a message, whether the refusal comes from a hook,
// from with_body or from handle().
void reply_error(httplib::Response& res, int status, const std::string& message) {
    reply(res, status, json{{"success", false}, {"error", message}});
}

// Used for answers that reach the error handler with a status but no body. A status without its
// own case is split at 500: 502 gives "internal error", 418 gives "request refused".
const char* status_text(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 401:
            return "authentication required";
        case 403:
            return "forbidden";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 408:
            return "request timed out";
        case 411:
            return "length required";
        case 413:
            return "request body too large";
        case 414:
            return "request URI too long";
        case 416:
            return "range not satisfiable";
        case 429:
            return "too many requests";
        case 415:
            return "unsupported media type";
        case 503:
            return "service unavailable";
        case 431:
            return "request headers too large";
        case 501:
            return "not implemented";
        default:
            return status >= 500 ? "internal error" : "request refused";
    }
}

// Set in the pre-routing hook and read by write_log on the same worker thread, so concurrent
// requests do not overwrite each other's start. The zero value means no start was recorded.
thread_local std::chrono::steady_clock::time_point t_request_start{};

// Bound handed to the stream for one part of a pull answer. The buffers reserve 8192 bytes more,
// so a part that runs slightly past the bound does not force the string to grow.
constexpr std::size_t kPullChunkBytes = 1024 * 1024;

enum class Param { None, User, Id };

// One entry of the table. The pattern holds views, not copies, so its pieces must outlive the
// table; the string literals in build_routes do. args receives only the placeholder segments, in
// path order: for /v1/invoices/7 it is just "7".
struct Route {
    const char* method;
    std::vector<std::string_view> pattern;  // "{u}": a user name, "{id}": an id
    std::function<void(const httplib::Request&, httplib::Response&,
                       const std::vector<std::string>& args)>
        handle;
};

// A header the client did not send arrives as an empty string; nothing is refused here, and
// judging the values is left to the Service call that receives them.
Credentials credentials_of(const httplib::Request& req) {
    return Credentials{req.get_header_value("x-token"), req.get_header_value("x-username"),
                       req.get_header_value("x-password"), req.remote_addr};
}

// Throws instead of answering, so it has to be called beneath handle(), which turns the ApiError
// into a 400. A body such as [1] parses but is still refused, because the Service calls that take
// a body expect an object.
json body_object(const httplib::Request& req) {
    std::optional<json> j = parse_bounded(req.body, "the body");
    if (!j) throw ApiError(400, "the body is not JSON");
    if (!j->is_object()) throw ApiError(400, "the body is not a JSON object");
    return std::move(*j);
}

}  // namespace

// The mutex sits behind a shared_ptr because a LogSink can be copied: all copies then lock the
// same mutex, and lines from different workers do not mix. The flush under the lock gets each line
// out before the next one starts.
LogSink stderr_log() {
    auto mu = std::make_shared<std::mutex>();
    return [mu](const std::string& line) {
        std::lock_guard<std::mutex> lock(*mu);
        std::cerr << line << '\n';
        std::cerr.flush();
    };
}

// Holds everything the hooks and route handlers point to. They capture this, so an Impl must stay
// at one address; HttpServer keeps it behind a pointer for that. The Service is only referenced
// and must outlive it.
struct HttpServer::Impl {
    Service& service;
    HttpConfig config;
    LogSink log;
    ConnectionServer svr;
    std::vector<Route> routes;
    // Stays -1 until bind() has succeeded.
    int port = -1;

    Impl(Service& s, HttpConfig c, LogSink l)
        : service(s), config(std::move(c)), log(std::move(l)) {
        build_routes();
        ConnectionLimits limits;
        // A thread count of zero or less still gives one worker, as without any no request would
        // be served.
        limits.workers = config.threads < 1 ? 1 : config.threads;
        limits.per_address = config.max_connections_per_address;
        // Chunk framing may add to a body on the wire; past twice the bound
        // it is not a body anyone sends.
        limits.body_wire_bytes = 2 * config.max_body_bytes + 64 * 1024;
        // With a body bound of 1,000,000 bytes the wire limit is 2,065,536: twice the bound plus
        // 65,536. The payload limit below stays at the bound itself.
        svr.set_limits(limits);
        svr.set_payload_max_length(config.max_body_bytes);
        // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT,
        // which would let a second service start on a port already in use.
        svr.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes),
                       sizeof(yes));
        });
        // Every open connection holds a worker while it lasts (the HTTP
        // library has no other model), so workers are many, an idle
        // keep-alive connection is let go after a few seconds, and a request
        // must arrive whole within a deadline however slowly it trickles.
        svr.set_timeouts(config.read_timeout_seconds, 30, config.keep_alive_seconds,
                         config.keep_alive_max_requests);
        svr.set_request_deadline(config.request_seconds);
        svr.set_behind_proxy(config.behind_proxy, TrustedProxies(config.trusted_proxies));
        // Answers go out at once (no waiting on delayed acknowledgements).
        svr.set_tcp_nodelay(true);

        // First hook to see a request. Returning Handled skips routing, and Unhandled lets the
        // library go on to the handlers registered below.
        svr.set_pre_routing_handler(httplib::Server::HandlerWithResponse(
            [this](const httplib::Request& req, httplib::Response& res) {
                t_request_start = std::chrono::steady_clock::now();
                // Runs before the body is read: a body that is too large or
                // a length that is not one is refused without waiting for it.
                if (auto refusal = check_framing(req)) {
                    reply_error(res, refusal->status(), refusal->what());
                    // The refused body is still unread on the connection and would be taken for
                    // the start of the next request, so the connection must not be reused. The
                    // header tells the client, and close_after_answer tells the server.
                    res.set_header("Connection", "close");
                    ConnectionServer::close_after_answer();
                    return httplib::Server::HandlerResponse::Handled;
                }
                return httplib::Server::HandlerResponse::Unhandled;
            }));
        // Gives a JSON body to errors the library raises on its own. Answers that already have a
        // body, such as those from reply_error, are left as they are; without that test their
        // specific message would be replaced by the general one.
        svr.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request&, httplib::Response& res) {
                if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
                reply_error(res, res.status, status_text(res.status));
                return httplib::Server::HandlerResponse::Handled;
            }));
        // handle() answers standard exceptions itself, so this catches what is thrown outside it,
        // for example while with_body is gathering a body. The text is fixed so that no internal
        // detail reaches the client.
        svr.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                reply_error(res, 500, "internal error");
            });
        svr.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
            write_log(req, res);
        });

        auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        };
        // A body is read here, bounded as it arrives (a chunked body has no
        // length to check beforehand).
        auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& read) {
            std::string body;
            bool too_large = false;
            const bool whole = read([&](const char* data, std::size_t n) {
                // Tested before the append, so the buffer never grows past the bound. With a bound
                // of 100 and 90 bytes held, a piece of 20 makes 110: the flag is set, and
                // returning false ends the read. Exactly 100 is accepted.
                if (body.size() + n > config.max_body_bytes) {
                    too_large = true;
                    return false;
                }
                body.append(data, n);
                return true;
            });
            // A failed read has two meanings. Too many bytes, counted here or cut off by the
            // connection layer, is a 413; anything else, such as a client that went away, is a
            // 400. Either way unread bytes may remain, so the connection is closed as for a
            // framing refusal.
            if (!whole) {
                if (too_large || ConnectionServer::body_cut_off()) {
                    reply_error(res, 413, body_too_large());
                } else {
                    reply_error(res, 400, "the body could not be read");
                }
                res.set_header("Connection", "close");
                ConnectionServer::close_after_answer();
                return;
            }
            // The library's request is const and its body is empty when a content reader is used,
            // so a copy carries the gathered body to handle(), where body_object looks for it.
            httplib::Request with = req;
            with.body = std::move(body);
            handle(with, res);
        };
        // Matches any path, including one with a line break, which a plain dot would not. Routing
        // is thus left wholly to handle(). No route uses PUT, PATCH or OPTIONS; they are
        // registered so that they too get the 404 or 405 from there.
        const char* any = "[\\s\\S]*";
        svr.Get(any, dispatch);
        svr.Post(any, with_body);
        svr.Put(any, with_body);
        svr.Patch(any, with_body);
        svr.Delete(any, with_body);
        svr.Options(any, dispatch);
    }

    std::string body_too_large() const {
        return "request body too large (at most " + std::to_string(config.max_body_bytes) +
               " bytes)";
    }

    // What is refused before a body is read: framing the service does not
    // take, and a length that is too large or not one.
    std::optional<ApiError> check_framing(const httplib::Request& req) const {
        // The library reads a body for these methods too; none is routed.
        if (req.method == "PRI" || req.method == "CONNECT" || req.method == "TRACE") {
            return ApiError(501, "method not implemented");
        }
        const std::size_t te = req.get_header_value_count("Transfer-Encoding");
        if (te > 0) {
            // Only a plain chunked body is read as such; anything else would
            // be read until the client closes.
            if (te > 1 || to_lower_ascii(trim(req.get_header_value("Transfer-Encoding"))) !=
                              "chunked") {
                return ApiError(501, "Transfer-Encoding not supported (only chunked)");
            }
            // The two headers give two different ends for the same body. Picking one could leave
            // bytes that are then read as another request, so the pair is refused.
            if (req.get_header_value_count("Content-Length") > 0) {
                return ApiError(400, "both Content-Length and Transfer-Encoding");
            }
        }
        // The desktop never compresses what it sends, and an inflated body
        // could be many times its length: compressed bodies are refused.
        for (std::size_t i = 0; i < req.get_header_value_count("Content-Encoding"); ++i) {
            if (to_lower_ascii(trim(req.get_header_value("Content-Encoding", i))) != "identity") {
                return ApiError(415, "compressed request bodies are not accepted");
            }
        }
        // rfind from position 0 is a prefix test, and lowering the case first lets
        // "Multipart/Form-Data; boundary=x" match as well.
        if (to_lower_ascii(req.get_header_value("Content-Type")).rfind("multipart/", 0) == 0) {
            return ApiError(415, "bodies are JSON objects");
        }
        return check_length(req);
    }

    // Decides whether the declared length can be accepted. GET and DELETE may come without one,
    // while POST, PUT and PATCH need either a length or a chunked body.
    std::optional<ApiError> check_length(const httplib::Request& req) const {
        const std::size_t n = req.get_header_value_count("Content-Length");
        if (n == 0) {
            // Without a length the body would be read until the client
            // closes; a chunked body is measured while it is read.
            bool chunked =
                to_lower_ascii(req.get_header_value("Transfer-Encoding")).find("chunked") !=
                std::string::npos;
            bool has_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
            if (has_body && !chunked) return ApiError(411, "Content-Length required");
            return std::nullopt;
        }
        if (n > 1) return ApiError(400, "more than one Content-Length");
        std::string v = trim(req.get_header_value("Content-Length"));
        // Checked before parsing so that forms like "+5", "-1" or "0x10" are refused as malformed.
        // What follows sees digits only.
        bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) return ApiError(400, "Content-Length is not a whole number >= 0");
        auto len = parse_non_negative(v);
        // A digits-only value that gives no number is answered as too large rather than malformed.
        // A length equal to the bound passes.
        if (!len || static_cast<unsigned long long>(*len) > config.max_body_bytes) {
            return ApiError(413, body_too_large());
        }
        return std::nullopt;
    }

    // Writes one line per answer, such as "<time> GET /v1/health 200 0.4 ms". Does nothing when no
    // sink was given.
    void write_log(const httplib::Request& req, const httplib::Response& res) {
        if (!log) return;
        std::string ms = "-";
        if (t_request_start != std::chrono::steady_clock::time_point{}) {
            double d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 t_request_start)
                           .count();
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.1f", d);
            ms = buf;
            // Cleared after use, so a later request on this thread that is answered before the
            // pre-routing hook runs logs "-" instead of a time counted from this one.
            t_request_start = {};
        }
        std::string_view target = req.target;
        // Only the part before the question mark is logged, which keeps query values such as the
        // operator's search text out of the log. Without a question mark the whole target is kept.
        target = target.substr(0, target.find('?'));
        std::string line = now_iso() + " " + printable(req.method, 16) + " " + printable(target) +
                           " " + std::to_string(res.status) + " " + ms + " ms";
        log(line);
    }

    // Fills the table once. No two entries share both method and shape, so their order does not
    // affect which one is found. Credentials are not checked in this layer: a handler passes them
    // to its Service call, and a new route that needs an account has to do the same.
    void build_routes() {
        // The handlers capture this reference by reference, which binds them to the Service itself
        // and not to the local name, so they stay valid after this function returns. The helper ok
        // is a local object and is therefore copied.
        Service& s = service;
        auto ok = [](httplib::Response& res, const json& j) { reply(res, 200, j); };

        // Needs no credentials and makes no Service call, so it reports that the HTTP side answers
        // and says nothing about the database.
        routes.push_back(
            {"GET", {"v1", "health"}, [](auto&, auto& res, auto&) {
                 reply(res, 200, json{{"success", true}, {"service", "velmora-cloud"}});
             }});
        routes.push_back({"GET", {"v1", "auth", "login"}, [&s, ok](auto& req, auto& res, auto&) {
                              ok(res, s.login(req.get_header_value("x-username"),
                                              req.get_header_value("x-password"), req.remote_addr));
                          }});
        routes.push_back({"POST", {"v1", "sync", "push"}, [&s, ok](auto& req, auto& res, auto&) {
                              Credentials c = credentials_of(req);
                              // Parsed before the Service is called, so a malformed body gets its
                              // 400 without push ever running. The operator routes that take a
                              // body behave the same way.
                              json body = body_object(req);
                              ok(res, s.push(c, body));
                          }});
        routes.push_back(
            {"GET", {"v1", "sync", "pull", "{id}"}, [&s](auto& req, auto& res, auto& args) {
                 long long since = 0;
                 if (req.has_param("since_seq")) {
                     auto v = parse_non_negative(trim(req.get_param_value("since_seq")));
                     if (!v) throw ApiError(400, "since_seq must be a whole number >= 0");
                     since = *v;
                 }
                 // A missing limit and an explicit limit=0 both reach open_pull as 0.
                 long long limit = 0;
                 if (req.has_param("limit")) {
                     auto v = parse_non_negative(trim(req.get_param_value("limit")));
                     if (!v) throw ApiError(400, "limit must be a whole number >= 0");
                     limit = *v;
                 }
                 std::shared_ptr<PullStream> stream =
                     s.open_pull(credentials_of(req), args[0], since, limit);
                 // The first part is read before anything is sent, so a
                 // database that fails answers with a status; an answer of
                 // one part goes out with its length.
                 auto first = std::make_shared<std::string>();
                 first->reserve(kPullChunkBytes + 8192);
                 stream->next(*first, kPullChunkBytes);
                 if (stream->done()) {
                     reply(res, 200, std::move(*first));
                     return;
                 }
                 // The rest in chunks while it is read, so that the database
                 // and the network work at the same time on a large answer.
                 res.status = 200;
                 // The library calls this until done or false. For an answer of about 2.5 MiB, the
                 // first call sends the part already read and leaves first empty; the second reads
                 // and sends about 1 MiB; the third sends the rest and, as the stream is then
                 // done, ends the answer in the same call.
                 res.set_chunked_content_provider(
                     kJsonType, [stream, first](std::size_t, httplib::DataSink& sink) {
                         std::string part;
                         if (!first->empty()) {
                             part.swap(*first);
                         } else {
                             part.reserve(kPullChunkBytes + 8192);
                             try {
                                 stream->next(part, kPullChunkBytes);
                             } catch (const std::exception&) {
                                 // Status 200 has already gone out, so the failure can no longer
                                 // be reported as one. Returning false leaves out the final chunk,
                                 // and that is how the client can tell the answer is incomplete.
                                 return false;  // the client sees a cut answer
                             }
                         }
                         // An empty part is not written, since a chunk of length zero marks the
                         // end of a chunked body.
                         if (!part.empty() && !sink.write(part.data(), part.size())) return false;
                         if (stream->done()) sink.done();
                         return true;
                     });
             }});
        routes.push_back({"GET", {"v1", "invoice_numbers"}, [&s, ok](auto& req, auto& res, auto&) {
                              ok(res, s.invoice_numbers(credentials_of(req)));
                          }});
        routes.push_back(
            {"DELETE", {"v1", "invoices", "{id}"}, [&s, ok](auto& req, auto& res, auto& args) {
                 ok(res, s.delete_invoice(credentials_of(req), args[0]));
             }});
        routes.push_back(
            {"DELETE", {"v1", "customers", "{id}"}, [&s, ok](auto& req, auto& res, auto& args) {
                 ok(res, s.delete_customer(credentials_of(req), args[0]));
             }});

        // Operator (master) operations.
        routes.push_back(
            {"GET", {"v1", "master", "companies"}, [&s, ok](auto& req, auto& res, auto&) {
                 ok(res, s.master_companies(credentials_of(req), req.get_param_value("search")));
             }});
        routes.push_back(
            {"GET", {"v1", "master", "revenue"}, [&s, ok](auto& req, auto& res, auto&) {
                 ok(res, s.master_revenue(credentials_of(req)));
             }});
        routes.push_back(
            {"POST", {"v1", "master", "create_account"}, [&s](auto& req, auto& res, auto&) {
                 Credentials c = credentials_of(req);
                 // Answers 201 because an account is created; the other operator routes answer
                 // 200.
                 reply(res, 201, s.master_create_account(c, body_object(req)));
             }});
        routes.push_back(
            {"POST", {"v1", "master", "reset_password"}, [&s, ok](auto& req, auto& res, auto&) {
                 Credentials c = credentials_of(req);
                 ok(res, s.master_reset_password(c, body_object(req)));
             }});
        routes.push_back({"POST",
                          {"v1", "master", "company", "{u}", "notes"},
                          [&s, ok](auto& req, auto& res, auto& args) {
                              Credentials c = credentials_of(req);
                              ok(res, s.master_notes(c, args[0], body_object(req)));
                          }});
        routes.push_back({"POST",
                          {"v1", "master", "company", "{u}", "suspend"},
                          [&s, ok](auto& req, auto& res, auto& args) {
                              ok(res, s.master_set_suspended(credentials_of(req), args[0], true));
                          }});
        routes.push_back({"POST",
                          {"v1", "master", "company", "{u}", "unsuspend"},
                          [&s, ok](auto& req, auto& res, auto& args) {
                              ok(res, s.master_set_suspended(credentials_of(req), args[0], false));
                          }});
        // Four segments, while clearing the events has five, and shapes must agree in length. A
        // path ending in "/bob/" has an empty fifth segment and matches neither, so a stray slash
        // gets a 404 and deletes nothing.
        routes.push_back({"DELETE",
                          {"v1", "master", "company", "{u}"},
                          [&s, ok](auto& req, auto& res, auto& args) {
                              ok(res, s.master_delete_company(credentials_of(req), args[0]));
                          }});
        routes.push_back({"GET",
                          {"v1", "master", "company", "{u}", "invoices"},
                          [&s, ok](auto& req, auto& res, auto& args) {
                              ok(res, s.master_company_invoices(credentials_of(req), args[0]));
                          }});
        routes.push_back({"GET",
                          {"v1", "master", "company", "{u}", "monthly"},
                          [&s, ok](auto& req, auto& res, auto& args) {
                              ok(res, s.master_company_monthly(credentials_of(req), args[0]));
                          }});
        routes.push_back({"DELETE",
                          {"v1", "master", "company", "{u}", "events"},
                          [&s, ok](auto& req, auto& res, auto& args) {
                              ok(res, s.master_clear_events(credentials_of(req), args[0]));
                          }});
    }

    // Compares decoded segments, exactly and with case. A placeholder takes any non-empty text
    // here; whether it is a valid name or id is checked later in handle(), so a bad one gets a 400
    // that says why instead of a 404.
    static bool shape_matches(const Route& r, const std::vector<std::string>& seg) {
        if (r.pattern.size() != seg.size()) return false;
        for (std::size_t i = 0; i < seg.size(); ++i) {
            std::string_view p = r.pattern[i];
            if (p == "{u}" || p == "{id}") {
                if (seg[i].empty()) return false;
            } else if (p != seg[i]) {
                return false;
            }
        }
        return true;
    }

    // Finds and runs the route, and is the one place where exceptions from handlers become
    // answers. For DELETE /v1/invoices/7?x=1 the query is dropped, the segments are "v1",
    // "invoices" and "7", and the handler gets "7" as its argument.
    void handle(const httplib::Request& req, httplib::Response& res) {
        try {
            std::string_view target = req.target;
            std::string_view path = target.substr(0, target.find('?'));
            if (path.empty() || path.front() != '/') throw ApiError(404, "not found");
            std::vector<std::string> seg;
            // Starts behind the leading slash. The path "/" alone gives one empty segment, which
            // fits no route and ends as a 404.
            std::size_t pos = 1;
            for (;;) {
                std::size_t slash = path.find('/', pos);
                std::string_view raw = path.substr(
                    pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
                // Decoded after the split, so an escaped slash stays inside its segment: "a%2Fb"
                // is one segment "a/b" for the id check to judge, not two segments that could fit
                // another route.
                auto decoded = percent_decode(raw);
                if (!decoded) throw ApiError(400, "malformed escape in the path");
                seg.push_back(std::move(*decoded));
                if (slash == std::string_view::npos) break;
                pos = slash + 1;
            }

            const Route* found = nullptr;
            std::string allowed;
            for (const Route& r : routes) {
                if (!shape_matches(r, seg)) continue;
                if (req.method == r.method) {
                    found = &r;
                    break;
                }
                // Right path, wrong method: the method is noted in case no entry fits. POST
                // /v1/health ends as a 405 with "Allow: GET", while a path that fits no shape
                // leaves this empty and ends as a 404.
                if (!allowed.empty()) allowed += ", ";
                allowed += r.method;
            }
            if (!found) {
                if (!allowed.empty()) {
                    res.set_header("Allow", allowed);
                    throw ApiError(405, "method not allowed");
                }
                throw ApiError(404, "not found");
            }
            std::vector<std::string> args;
            for (std::size_t i = 0; i < seg.size(); ++i) {
                // The shape matched, so pattern and segments have the same length and one index
                // serves both.
                std::string_view p = found->pattern[i];
                if (p == "{u}") {
                    if (!valid_username(seg[i])) {
                        throw ApiError(400,
                                       "the user name in the path has characters it may not have");
                    }
                    args.push_back(seg[i]);
                } else if (p == "{id}") {
                    if (!valid_id(seg[i])) {
                        throw ApiError(400, "the id in the path has characters it may not have");
                    }
                    args.push_back(seg[i]);
                }
            }
            found->handle(req, res, args);
        } catch (const ApiError& e) {
            // Sent only when the error carries a waiting time above zero.
            if (e.retry_after() > 0) res.set_header("Retry-After", std::to_string(e.retry_after()));
            reply_error(res, e.status(), e.what());
        } catch (const PgError& e) {
            // Database text goes to the log only; the client gets a fixed message. An unavailable
            // database is a 503 with a one-second retry hint, so clients can tell it from a
            // failure that repeating may not cure.
            if (log) log("database error: " + printable(e.what(), 300));
            if (pg_unavailable(e)) {
                res.set_header("Retry-After", "1");
                reply_error(res, 503, "the database is unavailable, try again");
            } else {
                reply_error(res, 500, "internal error");
            }
        } catch (const std::exception& e) {
            if (log) log("internal error: " + printable(e.what(), 300));
            reply_error(res, 500, "internal error");
        }
    }
};

HttpServer::HttpServer(Service& service, HttpConfig config, LogSink log)
    : impl_(std::make_unique<Impl>(service, std::move(config), std::move(log))) {}

// Stops the server while impl_ still exists. A thread inside run() works on that object, so it
// should have returned before the destruction goes on.
HttpServer::~HttpServer() {
    stop();
}

// Has to succeed before run(). Port 0 lets the system choose a free port, and the return value is
// the port really in use. On failure it throws and port() keeps its earlier value.
int HttpServer::bind() {
    const auto& c = impl_->config;
    if (c.port == 0) {
        int p = impl_->svr.bind_to_any_port(c.bind);
        if (p <= 0) throw std::runtime_error("cannot bind to " + c.bind);
        impl_->port = p;
    } else {
        if (!impl_->svr.bind_to_port(c.bind, c.port)) {
            throw std::runtime_error("cannot bind to " + c.bind + ":" + std::to_string(c.port));
        }
        impl_->port = c.port;
    }
    // Placed after the bind because it works on the socket the bind has just opened.
    impl_->svr.widen_listen_queue(1024);
    return impl_->port;
}

// Takes no address or port of its own, so it depends on an earlier successful bind().
bool HttpServer::run() {
    return impl_->svr.serve();
}

// The test allows for an empty impl_, since the destructor calls this too.
void HttpServer::stop() {
    if (impl_) impl_->svr.stop();
}

bool HttpServer::running() const {
    return impl_->svr.is_running();
}

int HttpServer::port() const {
    return impl_->port;
}

}  // namespace velmora::cloud
