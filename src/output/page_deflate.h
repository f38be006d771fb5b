#pragma once
// Compresses the content of finished pages on worker threads while the next
// page is drawn. libharu would compress every page one after the other at
// save, setting up and tearing down a compressor for each: for a report of
// hundreds of pages that was most of its time.
#include <hpdf.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::output {

// Threads shared by every long document of the process, started on first
// use and ended at exit after their queue is done: starting and joining
// threads for each report cost as much as a tenth of it.
class PdfWorkers {
public:
    static PdfWorkers& shared();
    void post(std::function<void()> job);
    ~PdfWorkers();

private:
    explicit PdfWorkers(unsigned threads);
    struct State;
    std::unique_ptr<State> state_;
};

class PageDeflater {
public:
    PageDeflater();
    ~PageDeflater();  // waits for its pages
    PageDeflater(const PageDeflater&) = delete;
    PageDeflater& operator=(const PageDeflater&) = delete;

    // A page nothing more is drawn on. Its content is copied and queued; a
    // page libharu would not compress, or one left inside a text, path or
    // saved state, is left to libharu.
    void add(HPDF_Page page);

    // Waits for the queued pages and puts each one's compressed content in
    // place, the same bytes libharu would have written. A page whose
    // compression failed keeps its content for libharu. Before the save.
    // Returns how many pages it put in place.
    std::size_t install();

private:
    static constexpr std::size_t kPagesPerJob = 8;  // waking a thread costs about a page
    struct Job {
        HPDF_Page page = nullptr;
        std::string raw;
        std::string packed;
        bool ok = false;
    };
    void send();
    void wait();

    std::vector<std::unique_ptr<Job>> jobs_;  // in the order added
    std::vector<Job*> unsent_;
    std::mutex mu_;
    std::condition_variable done_;
    std::size_t pending_ = 0;  // jobs sent and not yet finished
};

}  // namespace velmora::output
