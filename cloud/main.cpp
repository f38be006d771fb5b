// velmora-cloud: the stand-in cloud service that the desktop program syncs
// through. See cloud/README.md for the command line.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <thread>

#include "cloud/demo_shop.h"
#include "cloud/http_server.h"
#include "cloud/options.h"
#include "cloud/pg.h"
#include "cloud/service.h"

using namespace velmora::cloud;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ParsedOptions parsed = parse_options(args, [](const char* k) { return std::getenv(k); });
    if (parsed.help) {
        std::cout << usage_text();
        return 0;
    }
    if (!parsed.error.empty()) {
        std::cerr << "velmora-cloud: " << parsed.error << "\n\n" << usage_text();
        return 2;
    }
    const Options& o = parsed.options;

    // SIGINT and SIGTERM are taken by one thread, which stops the server.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        ServiceConfig sc;
        sc.db_path = o.db;
        sc.pg_uri = o.pg;
        sc.master_user = o.master_user;
        sc.master_password = o.master_password;
        sc.master_company_name = o.master_company;
        sc.max_events = o.max_events;
        Service service(sc);

        std::string demo_note;
        if (o.seed_demo) {
            // The demo password is a setting; the default is the documented one.
            const char* env_pw = std::getenv("VELMORA_CLOUD_DEMO_PASSWORD");
            const std::string demo_password = env_pw && *env_pw ? env_pw : kDemoPassword;
            // The password is shown only when it is the account's: an
            // existing account keeps its own, whatever is configured now.
            // Another process on the same database may make it at the same
            // moment: then it is already present here too.
            bool created = false;
            if (!service.company_exists(kDemoUser)) {
                try {
                    service.create_company(kDemoUser, demo_password, kDemoCompany);
                    created = true;
                } catch (const ApiError& e) {
                    if (e.status() != 409) throw;
                }
            }
            if (!created) {
                demo_note = std::string("demo shop account: user name ") + kDemoUser +
                            " (already present: it keeps its own password)";
            } else {
                // A first sign-in should find a shop that looks alive; only a
                // new account gets it, so restarts add nothing.
                const std::time_t now = std::time(nullptr);
                std::tm today{};
                localtime_r(&now, &today);
                const DemoShopSummary s = seed_demo_shop(service, kDemoUser, demo_password, today);
                std::cout << "demo shop history: " << s.customers << " customers, " << s.documents
                          << " documents (" << s.events << " events)\n";
                demo_note = std::string("demo shop account: user name ") + kDemoUser +
                            ", password " + demo_password + " (created)";
            }
        }

        HttpConfig hc;
        hc.bind = o.bind;
        hc.port = o.port;
        hc.behind_proxy = o.behind_proxy;
        hc.trusted_proxies = o.trusted_proxies;
        LogSink sink = o.quiet ? LogSink{} : stderr_log();
        HttpServer server(service, hc, sink);
        int port = server.bind();

        // Never the connection string itself: it may carry the password.
        const std::string where =
            o.pg.empty() ? "database " + o.db : "PostgreSQL " + describe_pg_target(o.pg);
        std::cout << "velmora-cloud listening on http://" << o.bind << ":" << port << " (" << where
                  << ")\n";
        if (o.bind != "127.0.0.1" && o.bind != "localhost" && o.bind != "::1") {
            std::cout << "warning: plain HTTP on a non-loopback address\n";
        }
        if (!o.master_user.empty()) {
            std::cout << "master account: " << o.master_user << "\n";
        } else {
            std::cout << "no master account (operator calls are refused)\n";
        }
        if (!demo_note.empty()) std::cout << demo_note << "\n";
        if (o.max_events > 0) std::cout << "at most " << o.max_events << " events per pull\n";
        std::cout.flush();

        std::thread waiter([&server, stop_signals] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            // A signal that comes before the server listens would otherwise
            // stop nothing: wait until it does.
            while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            server.stop();
        });
        waiter.detach();
        if (!server.run()) {
            std::cerr << "velmora-cloud: accepting connections failed\n";
            return 1;
        }
        std::cout << "velmora-cloud stopped\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "velmora-cloud: " << e.what() << "\n";
        return 1;
    }
}
