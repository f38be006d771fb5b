/*
 * Stores secrets by account, either in the platform keychain or in a map. Each keychain operation
 * checks its preconditions, runs an asynchronous job to its end in a nested event loop, and then
 * records the outcome as the last error under a mutex. The caller sees a blocking call, though
 * other events of the interface thread are still handled during the wait.
 */
#include "platform/secret_store.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QThread>

#include <qt6keychain/keychain.h>

namespace velmora::platform {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Runs a keychain job to its end in a local event loop.
bool run(QKeychain::Job& job) {
    // The callers keep their jobs on the stack, so the job must not delete itself when finished.
    job.setAutoDelete(false);
    QEventLoop loop;
    bool done = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    job.start();
    // A job may finish inside start(), before the loop runs; quit() would then have no effect and
    // exec() would wait forever.
    if (!done) loop.exec();
    return job.error() == QKeychain::NoError;
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::string service) : service_(std::move(service)) {}

std::string KeychainSecretStore::last_error() const {
    std::lock_guard<std::mutex> g(mu_);
    return last_error_;
}

namespace {
// Checks that an application object exists and that the caller is on its thread; on false, err
// holds the reason.
bool usable(std::string& err) {
    auto* app = QCoreApplication::instance();
    if (!app) {
        err = "no application object";
        return false;
    }
    if (QThread::currentThread() != app->thread()) {
        // The keychain's D-Bus calls hang off the interface thread.
        err = "credential store used off the interface thread";
        return false;
    }
    return true;
}
}  // namespace

std::optional<std::string> KeychainSecretStore::read(const std::string& account) {
    std::string err;
    // An empty account skips the usable() check, so err is still empty and the last error is
    // cleared.
    if (account.empty() || !usable(err)) {
        std::lock_guard<std::mutex> g(mu_);
        last_error_ = err;
        return std::nullopt;
    }
    QKeychain::ReadPasswordJob job(qs(service_));
    job.setKey(qs(account));
    bool ok = run(job);
    // Locked only after the job has ended: the nested loop can run other code on this thread, and
    // that code would deadlock if it took the same mutex.
    std::lock_guard<std::mutex> g(mu_);
    if (!ok) {
        // A missing entry lands here too, so nullopt alone does not tell it from a failure.
        last_error_ = job.errorString().toStdString();
        return std::nullopt;
    }
    last_error_.clear();
    return job.textData().toStdString();
}

bool KeychainSecretStore::write(const std::string& account, const std::string& secret) {
    std::string err;
    if (account.empty() || !usable(err)) {
        std::lock_guard<std::mutex> g(mu_);
        last_error_ = account.empty() ? "empty account" : err;
        return false;
    }
    QKeychain::WritePasswordJob job(qs(service_));
    job.setKey(qs(account));
    job.setTextData(qs(secret));
    bool ok = run(job);
    std::lock_guard<std::mutex> g(mu_);
    last_error_ = ok ? std::string() : job.errorString().toStdString();
    return ok;
}

bool KeychainSecretStore::remove(const std::string& account) {
    std::string err;
    // Nothing can be filed under an empty account, since write() refuses it; the last error stays
    // as it was.
    if (account.empty()) return true;
    if (!usable(err)) {
        std::lock_guard<std::mutex> g(mu_);
        last_error_ = err;
        return false;
    }
    QKeychain::DeletePasswordJob job(qs(service_));
    job.setKey(qs(account));
    // A missing entry counts as success, so removing twice returns true both times.
    bool ok = run(job) || job.error() == QKeychain::EntryNotFound;
    std::lock_guard<std::mutex> g(mu_);
    last_error_ = ok ? std::string() : job.errorString().toStdString();
    return ok;
}

std::optional<std::string> MemorySecretStore::read(const std::string& account) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool MemorySecretStore::write(const std::string& account, const std::string& secret) {
    std::lock_guard<std::mutex> g(mu_);
    // Replaces an earlier secret for the same account.
    items_[account] = secret;
    return true;
}

bool MemorySecretStore::remove(const std::string& account) {
    std::lock_guard<std::mutex> g(mu_);
    // Erasing an absent key does nothing, so the result is true either way.
    items_.erase(account);
    return true;
}

}  // namespace velmora::platform
