#pragma once
// Master calls off the interface thread: the call runs on a worker, its
// result comes back through ui::post_to_ui and reaches the receiver only
// while it still exists.
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <utility>

#include "ui/post.h"
#include "sync/master_client.h"

namespace velmora::master {

// The client of the master screens: the program's own unless a test
// installs another (nullptr restores it).
std::shared_ptr<const sync::MasterClient> master_client();
void set_master_client(std::shared_ptr<const sync::MasterClient> client);

// The signed-in account's user name and password, read for each call.
sync::MasterCredentials master_credentials();

namespace detail {
void start_worker(std::function<void()> job);
}

// Runs `work` (given the client) on a worker thread; `done` gets its result
// on the interface thread, unless `receiver` has gone meanwhile.
template <class Work, class Done>
void run_master_call(QObject* receiver, Work work, Done done) {
    QPointer<QObject> guard(receiver);
    auto client = master_client();
    detail::start_worker([guard, client, work = std::move(work), done = std::move(done)]() mutable {
        auto result = std::make_shared<decltype(work(*client))>(work(*client));
        ui::post_to_ui([guard, result, done = std::move(done)]() mutable {
            if (!guard) return;  // the window closed while the call was out
            done(std::move(*result));
        });
    });
}

// Calls still running on workers (tests wait for them to end).
int master_calls_in_flight();
// Waits until none is running or `timeout_ms` has passed; true when none.
bool wait_master_calls(int timeout_ms = 30000);

}  // namespace velmora::master
